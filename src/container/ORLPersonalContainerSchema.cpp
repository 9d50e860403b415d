#include <orl/ORLPersonalContainerSchema.h>

#include <mutex>

ORLPersonalContainerSchema::ORLPersonalContainerSchema() : ORLContainerSchema(kResourceName) {}

std::shared_ptr<ORLPersonalContainerSchema> ORLPersonalContainerSchema::init() {
    std::shared_ptr<ORLPersonalContainerSchema> schema(new ORLPersonalContainerSchema());
    schema->initialize();
    return schema;
}

std::shared_ptr<ORLPersonalContainerSchema> ORLPersonalContainerSchema::sharedSchema() {
    static std::once_flag once;
    // Leaked on purpose: the shared schema lives for the whole process, exit included, since its
    // monitor may still deliver on the work pool while the process ends.
    static std::shared_ptr<ORLPersonalContainerSchema> *shared = nullptr;
    std::call_once(once, [] { shared = new std::shared_ptr<ORLPersonalContainerSchema>(init()); });
    return *shared;
}
