// The library's resource folder and the lookup of the resource files in it (the container
// schemas "PersonalContainer.plist" and "EnterpriseContainer.plist").
//
// The folder is, first match wins:
//  1. the folder set in this process with setResourceDirectory (for tests and embedders);
//  2. "share/orl-containers" of the installation that holds the library: the library finds its
//     own file with dladdr and looks at the installed data directory's place relative to it
//     ("../share/orl-containers" from "lib"), when that folder exists;
//  3. the "resources" folder of the source tree the library was built from.
// Step 2 is decided once per process, on first use.
//
// Thread-safety: every function may be called from any thread; a lookup that runs while the
// folder is being set sees the old or the new folder.
#pragma once

#include <orl/Export.h>
#include <orl/URL.h>

#include <optional>
#include <string>

namespace orl {

// Sets the resource folder of this process (an absolute path); std::nullopt restores the default.
ORL_EXPORT void setResourceDirectory(std::optional<std::string> directory);

// The resource folder in use, chosen as above. The folder need not exist.
ORL_EXPORT std::string resourceDirectory();

// The file URL of `name`.`extension` (of `name` alone when the extension is empty) in the resource
// folder; absent when there is no such file or the name is empty.
ORL_EXPORT std::optional<URL> resourceURL(const std::string &name, const std::string &extension);

} // namespace orl
