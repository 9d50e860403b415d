/*
 * Makes container schemas for kResourceName. Each init() call constructs a separate object and
 * then runs initialize() on it; sharedSchema() goes through init() once and reuses the result.
 */
#include <orl/ORLPersonalContainerSchema.h>

#include "container/SharedSchema.h"

ORLPersonalContainerSchema::ORLPersonalContainerSchema() : ORLContainerSchema(kResourceName) {}

std::shared_ptr<ORLPersonalContainerSchema> ORLPersonalContainerSchema::init() {
    std::shared_ptr<ORLPersonalContainerSchema> schema(new ORLPersonalContainerSchema());
    schema->initialize();
    return schema;
}

std::shared_ptr<ORLPersonalContainerSchema> ORLPersonalContainerSchema::sharedSchema() {
    return orl::sharedSchemaOf<ORLPersonalContainerSchema>();
}
