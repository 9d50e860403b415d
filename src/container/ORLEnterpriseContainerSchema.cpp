#include <orl/ORLEnterpriseContainerSchema.h>

#include <mutex>

ORLEnterpriseContainerSchema::ORLEnterpriseContainerSchema() : ORLContainerSchema(kResourceName) {}

std::shared_ptr<ORLEnterpriseContainerSchema> ORLEnterpriseContainerSchema::init() {
    std::shared_ptr<ORLEnterpriseContainerSchema> schema(new ORLEnterpriseContainerSchema());
    schema->initialize();
    return schema;
}

std::shared_ptr<ORLEnterpriseContainerSchema> ORLEnterpriseContainerSchema::sharedSchema() {
    static std::once_flag once;
    // Leaked on purpose: the shared schema lives for the whole process, exit included, since its
    // monitor may still deliver on the work pool while the process ends.
    static std::shared_ptr<ORLEnterpriseContainerSchema> *shared = nullptr;
    std::call_once(once, [] { shared = new std::shared_ptr<ORLEnterpriseContainerSchema>(init()); });
    return *shared;
}
