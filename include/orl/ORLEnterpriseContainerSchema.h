// ORLEnterpriseContainerSchema: the layout schema of containers on an enterprise persona's volume, read
// from the resource "EnterpriseContainer.plist".
//
// Callers use sharedSchema(); init() makes a private instance (tests, tools).
//
// Thread-safety: sharedSchema() may be called from any thread; the instance is made once
// (std::call_once) and lives for the rest of the process. See ORLContainerSchema for the rest.
#pragma once

#include <orl/Export.h>
#include <orl/ORLContainerSchema.h>

#include <memory>

class ORL_EXPORT ORLEnterpriseContainerSchema : public ORLContainerSchema {
  public:
    // The resource file's name, without ".plist".
    static constexpr const char *kResourceName = "EnterpriseContainer";

    // The shared instance, made on first use. When its first load fails the call raises
    // orl::HostException (see ORLContainerSchema::initWithSchema) and the next call tries again.
    static std::shared_ptr<ORLEnterpriseContainerSchema> sharedSchema();
    // A new instance loaded from the resource; raises like initWithSchema.
    static std::shared_ptr<ORLEnterpriseContainerSchema> init();

  private:
    ORLEnterpriseContainerSchema();
};
