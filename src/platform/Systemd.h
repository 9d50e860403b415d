// The two libsystemd functions the library uses, loaded on first use with dlopen, so that a
// process that never logs to the journal or asks for the by-host identifier does not load
// libsystemd and the libraries it depends on (about seven of them) at start-up.
//
// Callers: the journal log sink and the by-host identifier. Thread-safety: callable from any
// thread; the library is loaded once.
#pragma once

#include <sys/uio.h>
#include <systemd/sd-id128.h>

namespace orl::systemd {

// sd_journal_sendv's result; -ENOSYS (nothing sent) when libsystemd cannot be loaded.
int journalSendv(const struct iovec *fields, int count);
// sd_id128_get_machine_app_specific; -ENOSYS when libsystemd cannot be loaded.
int machineAppSpecificId(sd_id128_t application, sd_id128_t *out);

} // namespace orl::systemd
