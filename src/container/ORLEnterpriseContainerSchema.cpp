/*
 * Gives out container schemas bound to kResourceName: init() builds and initializes a new one on
 * each call, while sharedSchema() keeps returning one instance that init() made.
 */
#include <orl/ORLEnterpriseContainerSchema.h>

#include "container/SharedSchema.h"

ORLEnterpriseContainerSchema::ORLEnterpriseContainerSchema() : ORLContainerSchema(kResourceName) {}

std::shared_ptr<ORLEnterpriseContainerSchema> ORLEnterpriseContainerSchema::init() {
    std::shared_ptr<ORLEnterpriseContainerSchema> schema(new ORLEnterpriseContainerSchema());
    schema->initialize();
    return schema;
}

std::shared_ptr<ORLEnterpriseContainerSchema> ORLEnterpriseContainerSchema::sharedSchema() {
    return orl::sharedSchemaOf<ORLEnterpriseContainerSchema>();
}
