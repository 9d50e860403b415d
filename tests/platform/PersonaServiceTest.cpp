/*
 * Checks the current persona and the queries that look it up by id. A test installs a persona,
 * asks for its id, and passes that id to the info and path queries, which return 0 or an errno
 * value. The installed persona is shared by all threads, so each test removes what it installed,
 * through ScopedPersona or by setting nullopt. The last test replaces it while other threads are
 * querying.
 */
#include <orl/Persona.h>

#include "support/ScopedPersona.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using orl::test::ScopedPersona;

TEST(PersonaService, NoPersonaByDefault) {
    EXPECT_EQ(orl::personaGetCurrentId(), orl::kNoPersona);
    orl::PersonaInfo info{};
    info.version = 1;
    EXPECT_EQ(orl::personaGetInfo(orl::kNoPersona, &info), ESRCH);
    char buffer[orl::kPersonaPathMax] = {};
    EXPECT_EQ(orl::personaGetPath(orl::kNoPersona, buffer, sizeof buffer), ESRCH);
}

TEST(PersonaService, QueriesAnswerForTheInstalledPersona) {
    ScopedPersona persona({501, orl::kPersonaTypeEnterprise, "/Volumes/Work"});
    ASSERT_EQ(orl::personaGetCurrentId(), 501u);

    orl::PersonaInfo info{};
    info.version = 1;
    ASSERT_EQ(orl::personaGetInfo(501, &info), 0);
    EXPECT_EQ(info.type, orl::kPersonaTypeEnterprise);
    EXPECT_EQ(info.id, 501u);

    char buffer[orl::kPersonaPathMax];
    // Filling the buffer first shows that the query writes the terminating NUL itself.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(orl::personaGetPath(501, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "/Volumes/Work");
}

TEST(PersonaService, QueryFailures) {
    ScopedPersona persona({7, orl::kPersonaTypeEnterprise, "/Volumes/Seven"});
    orl::PersonaInfo info{};
    // The caller states the record version before the call, and here the id is valid, so the
    // version alone causes the failure.
    info.version = 2;
    EXPECT_EQ(orl::personaGetInfo(7, &info), EINVAL) << "only version 1 records are understood";
    info.version = 1;
    EXPECT_EQ(orl::personaGetInfo(8, &info), ESRCH);
    EXPECT_EQ(orl::personaGetInfo(7, nullptr), EINVAL);

    char small[14]; // "/Volumes/Seven" is 14 bytes, so the NUL does not fit
    EXPECT_EQ(orl::personaGetPath(7, small, sizeof small), ERANGE);
    // Fourteen characters and the NUL: the smallest buffer that succeeds.
    char exact[15];
    EXPECT_EQ(orl::personaGetPath(7, exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "/Volumes/Seven");
    EXPECT_EQ(orl::personaGetPath(8, exact, sizeof exact), ESRCH);
}

TEST(PersonaService, PersonaWithoutVolumeHasNoPath) {
    ScopedPersona persona({9, orl::kPersonaTypePersonal, ""});
    char buffer[orl::kPersonaPathMax];
    // The persona exists, so the answer is ENOENT and not the ESRCH given for an unknown id.
    EXPECT_EQ(orl::personaGetPath(9, buffer, sizeof buffer), ENOENT);
}

TEST(PersonaService, RemovingThePersonaEndsIt) {
    orl::setPersona(orl::Persona{3, orl::kPersonaTypeEnterprise, "/v"});
    orl::setPersona(std::nullopt);
    EXPECT_EQ(orl::personaGetCurrentId(), orl::kNoPersona);
}

// Readers racing a writer that switches between two personas must always see one of them whole:
// an id, its own type and its own path, never a mix.
TEST(PersonaService, ConcurrentReadersSeeWholePersonas) {
    const orl::Persona a{100, orl::kPersonaTypeEnterprise, "/Volumes/A"};
    const orl::Persona b{200, orl::kPersonaTypePersonal, "/Volumes/Bee-with-a-longer-path"};
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                // The three queries are separate calls tied together only by this id. If the
                // writer switches in between, the later ones fail for the old id instead of
                // answering for the new persona.
                uint32_t id = orl::personaGetCurrentId();
                if (id == orl::kNoPersona) continue;
                orl::PersonaInfo info{};
                info.version = 1;
                char path[orl::kPersonaPathMax] = {};
                if (orl::personaGetInfo(id, &info) != 0 || orl::personaGetPath(id, path, sizeof path) != 0)
                    continue; // switched between the queries: the persona is gone, which is fine
                const orl::Persona &expected = id == a.id ? a : b;
                // Mismatches are counted in an atomic and asserted once, after the readers have
                // been joined.
                if (info.type != expected.type || expected.volumePath != path) ++mixed;
            }
        });
    }
    // Even rounds install b and odd ones a, so a is left installed after round 19999 and has to be
    // removed below.
    for (int i = 0; i < 20000; ++i)
        orl::setPersona(i % 2 ? a : b);
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto &r : readers)
        r.join();
    orl::setPersona(std::nullopt);
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
