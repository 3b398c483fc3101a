// Files, containers and certificates end to end: device API -> transport ->
// pcscd -> vpcd -> simulated token.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "token_fixture.h"

namespace {

using namespace gm_test;

// Offset (P-less data bytes 2-3) of the WriteFile and ReadFile commands in
// the card's log: CLA INS P1 P2 00 Lc Lc | app(2) offset(2) ...
uint32_t file_offset_of(const std::vector<uint8_t>& apdu) {
    // Reads the 16-bit big-endian offset at bytes 9 and 10: the seven header bytes take 0 to 6 and
    // the application id 7 and 8, so bytes 0x01 0x2C there give 300. The caller must make sure the
    // APDU has at least 11 bytes.
    return (uint32_t{apdu[9]} << 8) | apdu[10];
}

// Each test starts with the application open and the user PIN (type 1) verified. Tests that need a
// logged-out state call SKF_ClearSecureState themselves, and the containers fixture reuses this
// set-up unchanged.
class files : public token_test {
  protected:
    HAPPLICATION app = 0;
    void SetUp() override {
        token_test::SetUp();
        // A fatal failure in the base set-up leaves no token to talk to, so opening the
        // application and logging in are skipped.
        if (HasFatalFailure()) return;
        app = open_app();
        uint32_t retry = 0;
        ASSERT_EQ(SKF_VerifyPIN(app, 1, user_pin, &retry), SAR_OK);
    }
    // The INS bytes of the card's file commands (CLA 80) since the last clear_log.
    std::vector<uint8_t> instructions() const {
        // Only APDUs with CLA 0x80 are kept, in the order the card saw them, so comparing with a
        // vector checks both which commands were sent and their order.
        std::vector<uint8_t> ins;
        for (const auto& apdu : token->sim().apdu_log())
            if (apdu.size() > 1 && apdu[0] == 0x80) ins.push_back(apdu[1]);
        return ins;
    }
    // The file's bytes as the card holds them.
    std::vector<uint8_t> content(const char* name, uint32_t size) {
        // The vector is cut to the length the card returned, so a shorter file shows up as a
        // shorter vector and not as trailing zeros.
        std::vector<uint8_t> back(size);
        uint32_t length = size;
        EXPECT_EQ(SKF_ReadFile(app, name, 0, size, back.data(), &length), SAR_OK);
        back.resize(length);
        return back;
    }
    std::vector<uint32_t> offsets_of(uint8_t ins) const {
        // The length check of more than 10 bytes comes before file_offset_of reads index 10.
        // Offsets are kept in log order.
        std::vector<uint32_t> offsets;
        for (const auto& apdu : token->sim().apdu_log())
            if (apdu.size() > 10 && apdu[0] == 0x80 && apdu[1] == ins)
                offsets.push_back(file_offset_of(apdu));
        return offsets;
    }
};

// Fields are the file size, the read rights, the write rights and the result the call must return.
struct create_refusal {
    const char* name;
    uint32_t size, read, write, expected;
};

// Every case is rejected inside the library: a 33-character name, a size of 0x10000 that does not
// fit in 16 bits, rights bytes 0x02 and 0x12, and a null or empty name.
TEST_F(files, create_refusals_send_nothing) {
    const std::string long_name(33, 'f');
    const create_refusal cases[] = {
        {long_name.c_str(), 10, 0xFF, 0xFF, SAR_NAMELENERR},
        {"f", 0x10000, 0xFF, 0xFF, SAR_INDATALENERR},
        {"f", 10, 0x02, 0xFF, SAR_INVALIDPARAMERR},
        {"f", 10, 0xFF, 0x12, SAR_INVALIDPARAMERR},
        {nullptr, 10, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
        {"", 10, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
    };
    clear_log();
    for (const auto& c : cases)
        EXPECT_EQ(SKF_CreateFile(app, c.name, c.size, c.read, c.write), c.expected)
            << (c.name ? c.name : "null");
    // The log was cleared just before the refused calls, so a count of zero means no refused call
    // reached the card.
    EXPECT_EQ(commands(), 0u) << log_text();
    // A device handle where an application handle is expected is refused as the wrong kind of
    // handle.
    EXPECT_EQ(SKF_CreateFile(dev, "f", 10, 0xFF, 0xFF), SAR_INVALIDHANDLEERR);
    // The largest size and a 32-byte name are accepted.
    EXPECT_EQ(SKF_CreateFile(app, std::string(32, 'g').c_str(), 0xFFFF, 0x11, 0x01), SAR_OK);
}

TEST_F(files, written_in_chunks_and_read_back) {
    // c is the number of bytes one WriteFile or ReadFile command carries. The file is two pieces
    // plus 100 bytes long.
    const uint32_t c = chunk();
    const uint32_t file_size = 2 * c + 100;
    ASSERT_EQ(SKF_CreateFile(app, "data", file_size, 0xFF, 0xFF), SAR_OK);
    EXPECT_EQ(SKF_CreateFile(app, "data", 10, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);

    const std::vector<uint8_t> data = pattern(file_size, 7);
    clear_log();
    // Two pieces: the file's size first, then the pieces at o and o + C.
    ASSERT_EQ(SKF_WriteFile(app, "data", 0, data.data(), 2 * c), SAR_OK);
    // A write needing more than one piece first asks the card for the file's size (0x36), then
    // sends one 0x3A per piece.
    EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x36, 0x3A, 0x3A})) << log_text();
    EXPECT_EQ(offsets_of(0x3A), (std::vector<uint32_t>{0, c}));
    // One piece: that command alone.
    clear_log();
    // The last 100 bytes fit in one piece, so no size question is asked.
    ASSERT_EQ(SKF_WriteFile(app, "data", 2 * c, data.data() + 2 * c, 100), SAR_OK);
    EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x3A})) << log_text();
    EXPECT_EQ(offsets_of(0x3A), (std::vector<uint32_t>{2 * c}));
    // 2 x C + 1 bytes: a third piece of one byte.
    clear_log();
    // From offset 50, 2c + 1 bytes go out as pieces at 50, 50 + c and 50 + 2c, the last of one
    // byte. It ends at 2c + 51, inside the 2c + 100 byte file.
    ASSERT_EQ(SKF_WriteFile(app, "data", 50, data.data() + 50, 2 * c + 1), SAR_OK);
    EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x36, 0x3A, 0x3A, 0x3A})) << log_text();
    EXPECT_EQ(offsets_of(0x3A), (std::vector<uint32_t>{50, 50 + c, 50 + 2 * c}));
    clear_log();
    // A zero-length write succeeds without sending anything, whatever the offset.
    EXPECT_EQ(SKF_WriteFile(app, "data", 5, data.data(), 0), SAR_OK);
    EXPECT_EQ(commands(), 0u) << log_text();

    // The buffer is 50 bytes larger than the file, so the reported length must come from the file
    // and not from the buffer.
    std::vector<uint8_t> back(file_size + 50);
    uint32_t length = static_cast<uint32_t>(back.size());
    clear_log();
    ASSERT_EQ(SKF_ReadFile(app, "data", 0, file_size, back.data(), &length), SAR_OK);
    ASSERT_EQ(length, file_size);
    back.resize(length);
    EXPECT_EQ(back, data);
    // Reads are split into the same c-sized pieces as writes.
    EXPECT_EQ(offsets_of(0x38), (std::vector<uint32_t>{0, c, 2 * c}));

    // At an offset, and past the end of the file (the file ends first).
    std::vector<uint8_t> part(300);
    length = 300;
    // This read runs from c - 20 to c + 30, across the first piece boundary.
    ASSERT_EQ(SKF_ReadFile(app, "data", c - 20, 50, part.data(), &length), SAR_OK);
    ASSERT_EQ(length, 50u);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 50, data.begin() + (c - 20)));
    length = 300;
    // Only 10 bytes remain after file_size - 10, so a request for 300 returns 10.
    ASSERT_EQ(SKF_ReadFile(app, "data", file_size - 10, 300, part.data(), &length), SAR_OK);
    ASSERT_EQ(length, 10u);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 10, data.end() - 10));

    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_GetFileInfo(app, "data", &info), SAR_OK);
    EXPECT_STREQ(info.FileName, "data");
    EXPECT_EQ(info.FileSize, file_size);
    EXPECT_EQ(info.ReadRights, 0xFFu);
    EXPECT_EQ(info.WriteRights, 0xFFu);
    EXPECT_EQ(SKF_GetFileInfo(app, "data", nullptr), SAR_OK);
    // Here a 33-character name gives SAR_INVALIDPARAMERR, where SKF_CreateFile gives
    // SAR_NAMELENERR.
    EXPECT_EQ(SKF_GetFileInfo(app, std::string(33, 'd').c_str(), &info), SAR_INVALIDPARAMERR);
}

TEST_F(files, read_size_query_rules) {
    ASSERT_EQ(SKF_CreateFile(app, "small", 40, 0xFF, 0xFF), SAR_OK);
    clear_log();
    uint8_t buffer[100];
    uint32_t length = 10;
    // A length of 10 below the 20 requested fails and sets the length to 20. This happens before
    // the file is looked up, which is why "missing" below behaves the same and no command is sent.
    EXPECT_EQ(SKF_ReadFile(app, "small", 0, 20, buffer, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    length = 10;
    EXPECT_EQ(SKF_ReadFile(app, "missing", 0, 20, nullptr, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(commands(), 0u);
    // A null buffer with enough length asks for the file's real size.
    length = 100;
    // With enough length and a null buffer, the call reports the file's real size of 40 rather
    // than the 100 asked for.
    EXPECT_EQ(SKF_ReadFile(app, "small", 0, 100, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(SKF_ReadFile(app, "small", 0, 100, buffer, nullptr), SAR_INVALIDPARAMERR);
    length = 100;
    EXPECT_EQ(SKF_ReadFile(app, "missing", 0, 100, buffer, &length), SAR_FILE_NOT_EXIST);
}

// The file's size is 0xFFFF, so its last byte is at 0xFFFE and offsets must fit in 16 bits.
TEST_F(files, writes_beyond_the_offset_field_send_nothing) {
    ASSERT_EQ(SKF_CreateFile(app, "edge", 0xFFFF, 0xFF, 0xFF), SAR_OK);
    const std::vector<uint8_t> data = pattern(64, 3);
    clear_log();
    // 0xFFF0 + 0x20 = 0x10010 runs past the end, and the offset 0x10000 needs 17 bits. Both are
    // refused in the library, as is a null data pointer.
    EXPECT_EQ(SKF_WriteFile(app, "edge", 0xFFF0, data.data(), 0x20), SAR_INDATALENERR);
    EXPECT_EQ(SKF_WriteFile(app, "edge", 0x10000, data.data(), 1), SAR_INDATALENERR);
    EXPECT_EQ(SKF_WriteFile(app, "edge", 0, nullptr, 1), SAR_INVALIDPARAMERR);
    EXPECT_EQ(commands(), 0u);
    // 0xFFEF + 0x10 = 0xFFFF ends exactly at the file's end.
    EXPECT_EQ(SKF_WriteFile(app, "edge", 0xFFEF, data.data(), 0x10), SAR_OK);
    uint8_t back[16] = {};
    uint32_t length = 16;
    ASSERT_EQ(SKF_ReadFile(app, "edge", 0xFFEF, 16, back, &length), SAR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(0, std::memcmp(back, data.data(), 16));
}

// A write that cannot fit is known before its first piece: the card is not
// left with the first pieces of a write it then refuses.
TEST_F(files, a_write_past_the_end_is_refused_before_its_first_piece) {
    const uint32_t c = chunk();
    constexpr uint32_t file_size = 4096;
    // A c below 5000 makes the 5000-byte write need several pieces, so the size question is asked
    // before it.
    ASSERT_GT(5000u, c) << "the refused write must need several pieces";
    ASSERT_EQ(SKF_CreateFile(app, "full", file_size, 0xFF, 0xFF), SAR_OK);
    // Several pieces that fit exactly are written and read back.
    const std::vector<uint8_t> before = pattern(file_size, 11);
    clear_log();
    ASSERT_EQ(SKF_WriteFile(app, "full", 0, before.data(), file_size), SAR_OK);
    // Whole pieces rounded up: with c = 1024, 4096 bytes take 4 commands.
    EXPECT_EQ(count(0x80, 0x3A), static_cast<int>((file_size + c - 1) / c));
    ASSERT_EQ(content("full", file_size), before);

    struct refused {
        const char* what;
        uint32_t offset, size, expected;
    };
    const std::vector<uint8_t> other = pattern(0x10000, 12);
    // The cases are 5000 bytes into 4096; 100 + 3997 = 4097, one byte over; and c + 1 bytes, two
    // pieces, starting at 4097.
    const refused cases[] = {
        {"5000 bytes at 0", 0, 5000, SAR_NO_ROOM},
        {"one byte too many at an offset", 100, file_size - 99, SAR_NO_ROOM},
        {"starting past the end", file_size + 1, c + 1, SAR_NO_ROOM},
    };
    for (const refused& r : cases) {
        SCOPED_TRACE(r.what);
        clear_log();
        EXPECT_EQ(SKF_WriteFile(app, "full", r.offset, other.data(), r.size), r.expected);
        // Only the size question is sent, and the file keeps its earlier content.
        EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x36})) << log_text();
        EXPECT_EQ(content("full", file_size), before);
    }
    // No such file: the card's answer to the size question, nothing written.
    clear_log();
    // The size question fails on a missing file, so no piece is written.
    EXPECT_EQ(SKF_WriteFile(app, "none", 0, other.data(), c + 1), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(count(0x80, 0x3A), 0) << log_text();
    // One piece past the end is the card's to refuse: one command, as ever.
    clear_log();
    // Eleven bytes at 4086 end at 4097. A single piece skips the size question, so the card does
    // the refusing.
    EXPECT_EQ(SKF_WriteFile(app, "full", file_size - 10, other.data(), 11), SAR_NO_ROOM);
    EXPECT_EQ(instructions(), (std::vector<uint8_t>{0x3A})) << log_text();
    EXPECT_EQ(content("full", file_size), before);
    // Up to the last byte, in several pieces, at an offset.
    const uint32_t tail = c + 7;
    // c + 7 bytes make two pieces ending exactly at 4096.
    ASSERT_EQ(SKF_WriteFile(app, "full", file_size - tail, other.data(), tail), SAR_OK);
    std::vector<uint8_t> after = before;
    std::copy(other.begin(), other.begin() + tail, after.end() - tail);
    EXPECT_EQ(content("full", file_size), after);
}

TEST_F(files, listed_and_deleted) {
    ASSERT_EQ(SKF_CreateFile(app, "one", 10, 0xFF, 0xFF), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(app, "two", 10, 0xFF, 0xFF), SAR_OK);
    uint32_t size = 0;
    // With a null buffer the call reports the size the list needs.
    ASSERT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    // One byte short is refused, and the needed size is written back.
    uint32_t small = size - 1;
    EXPECT_EQ(SKF_EnumFiles(app, list.data(), &small), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size);
    ASSERT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
    const std::string names(list.data(), size);
    // Each name in the list ends in a NUL, so searching with the terminator matches whole names
    // only.
    EXPECT_NE(names.find(std::string("one\0", 4)), std::string::npos);
    EXPECT_NE(names.find(std::string("two\0", 4)), std::string::npos);

    ASSERT_EQ(SKF_DeleteFile(app, "one"), SAR_OK);
    EXPECT_EQ(SKF_GetFileInfo(app, "one", nullptr), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(SKF_DeleteFile(app, "one"), SAR_FILE_NOT_EXIST);
    // A 200-character name is refused by length before any lookup.
    EXPECT_EQ(SKF_DeleteFile(app, std::string(200, 'x').c_str()), SAR_NAMELENERR);
    // Size is reset to the full buffer, since the previous call overwrote it with the list's
    // length.
    size = static_cast<uint32_t>(list.size());
    ASSERT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
    EXPECT_EQ(std::string(list.data(), size).find("one"), std::string::npos);
}

TEST_F(files, read_rights_are_checked_by_the_library) {
    const std::vector<uint8_t> data = pattern(16, 9);
    // In this test, 0x10 rights need the user login, 0x01 need the SO login, and 0xFF need none.
    ASSERT_EQ(SKF_CreateFile(app, "user", 16, 0x10, 0xFF), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(app, "admin", 16, 0x01, 0xFF), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(app, "anyone", 16, 0xFF, 0xFF), SAR_OK);
    for (const char* name : {"user", "admin", "anyone"})
        ASSERT_EQ(SKF_WriteFile(app, name, 0, data.data(), 16), SAR_OK);
    // Logging out makes both protected files unreadable.
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);

    uint8_t back[16];
    uint32_t length = 16;
    clear_log();
    EXPECT_EQ(SKF_ReadFile(app, "user", 0, 16, back, &length), SAR_USER_NOT_LOGGED_IN);
    length = 16;
    EXPECT_EQ(SKF_ReadFile(app, "admin", 0, 16, back, &length), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(count(0x80, 0x38), 0); // no ReadFile reached the card
    length = 16;
    EXPECT_EQ(SKF_ReadFile(app, "anyone", 0, 16, back, &length), SAR_OK);
    EXPECT_EQ(length, 16u);

    uint32_t retry = 0;
    // The SO login (type 0) opens "admin" but not "user". The user login that follows opens
    // "user".
    ASSERT_EQ(SKF_VerifyPIN(app, 0, so_pin, &retry), SAR_OK);
    length = 16;
    EXPECT_EQ(SKF_ReadFile(app, "admin", 0, 16, back, &length), SAR_OK);
    length = 16;
    EXPECT_EQ(SKF_ReadFile(app, "user", 0, 16, back, &length), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(SKF_VerifyPIN(app, 1, user_pin, &retry), SAR_OK);
    length = 16;
    EXPECT_EQ(SKF_ReadFile(app, "user", 0, 16, back, &length), SAR_OK);
    EXPECT_EQ(0, std::memcmp(back, data.data(), 16));
}

TEST_F(files, set_file_info_changes_the_rights) {
    ASSERT_EQ(SKF_CreateFile(app, "rights", 8, 0xFF, 0xFF), SAR_OK);
    // The rights travel as two 4-byte little-endian words, read rights then write rights, as the
    // attribute check below shows.
    const uint8_t info[8] = {0x10, 0, 0, 0, 0x11, 0, 0, 0};
    ASSERT_EQ(gm_set_file_info(app, "rights", info), SAR_OK);
    FILEATTRIBUTE attribute{};
    ASSERT_EQ(SKF_GetFileInfo(app, "rights", &attribute), SAR_OK);
    EXPECT_EQ(attribute.ReadRights, 0x10u);
    EXPECT_EQ(attribute.WriteRights, 0x11u);
    EXPECT_EQ(gm_set_file_info(app, "rights", nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(gm_set_file_info(app, "missing", info), SAR_FILE_NOT_EXIST);
}

// Containers reuse the files fixture: the application is open and the user is logged in.
class containers : public files {};

TEST_F(containers, created_listed_described_and_deleted) {
    // Container names of 39 characters are accepted and names of 40 are refused.
    const std::string name39(39, 'k'), name40(40, 'k');
    HCONTAINER c = 0, c39 = 0;
    ASSERT_EQ(SKF_CreateContainer(app, "first", &c), SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(app, name39.c_str(), &c39), SAR_OK);
    HCONTAINER refused = 0;
    clear_log();
    EXPECT_EQ(SKF_CreateContainer(app, name40.c_str(), &refused), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CreateContainer(app, "", &refused), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_CreateContainer(app, "x", nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_OpenContainer(app, std::string(200, 'n').c_str(), &refused), SAR_INVALIDPARAMERR);
    // None of these refusals sends a command, and none writes the output handle.
    EXPECT_EQ(commands(), 0u);
    EXPECT_EQ(refused, 0u);
    // A duplicate name gets past the library to the card, which refuses it. The handle is still
    // left at 0.
    EXPECT_NE(SKF_CreateContainer(app, "first", &refused), SAR_OK); // exists on the card
    EXPECT_EQ(refused, 0u);

    uint32_t size = 0;
    ASSERT_EQ(SKF_EnumContainer(app, nullptr, &size), SAR_OK);
    std::vector<char> list(size);
    ASSERT_EQ(SKF_EnumContainer(app, list.data(), &size), SAR_OK);
    const std::string names(list.data(), size);
    EXPECT_NE(names.find(std::string("first\0", 6)), std::string::npos);
    EXPECT_NE(names.find(name39 + '\0'), std::string::npos);

    // Each output starts at 9, so a field the call fails to write would show up.
    uint8_t type = 9, sign_cert = 9, exch_cert = 9;
    uint32_t sign_bits = 9, exch_bits = 9;
    ASSERT_EQ(gm_get_container_info(c, &type, &sign_bits, &exch_bits, &sign_cert, &exch_cert),
              SAR_OK);
    EXPECT_EQ(type, gm_container_empty);
    EXPECT_EQ(sign_bits, 0u);
    EXPECT_EQ(exch_bits, 0u);
    EXPECT_EQ(sign_cert, 0);
    EXPECT_EQ(exch_cert, 0);
    gm_container_info info;
    ASSERT_EQ(gm_get_container_info_ex(c39, &info), SAR_OK);
    EXPECT_EQ(info.name, name39);
    EXPECT_EQ(info.application, app);

    // Two opens, two handles; deleting the name ends every handle of it.
    HCONTAINER o1 = 0, o2 = 0;
    ASSERT_EQ(SKF_OpenContainer(app, "first", &o1), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(app, "first", &o2), SAR_OK);
    EXPECT_NE(o1, o2);
    EXPECT_EQ(SKF_CloseContainer(o1), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(o1), SAR_INVALIDHANDLEERR);
    // Deleting by name also invalidates o2 and the handle from creation, c.
    ASSERT_EQ(SKF_DeleteContainer(app, "first"), SAR_OK);
    EXPECT_EQ(gm_get_container_info(o2, &type, nullptr, nullptr, nullptr, nullptr),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(gm_get_container_info(c, &type, nullptr, nullptr, nullptr, nullptr),
              SAR_INVALIDHANDLEERR);
    HCONTAINER missing = 0;
    EXPECT_NE(SKF_OpenContainer(app, "first", &missing), SAR_OK);
    EXPECT_EQ(missing, 0u);
    // Handles of other kinds are not containers.
    EXPECT_EQ(SKF_CloseContainer(app), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(gm_get_container_info(dev, &type, nullptr, nullptr, nullptr, nullptr),
              SAR_INVALIDHANDLEERR);

    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
    clear_log();
    // Deletion needs a login and is refused before any command is sent.
    EXPECT_EQ(SKF_DeleteContainer(app, name39.c_str()), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(commands(), 0u);
    // Opening needs no login.
    HCONTAINER reopened = 0;
    EXPECT_EQ(SKF_OpenContainer(app, name39.c_str(), &reopened), SAR_OK);
}

TEST_F(containers, certificates_round_trip_byte_identical) {
    HCONTAINER c = 0;
    ASSERT_EQ(SKF_CreateContainer(app, "certs", &c), SAR_OK);
    // Larger than one chunk and than one reply: chained import, export in pieces.
    const std::vector<uint8_t> sign_cert = pattern(chunk() + 1000, 11);
    const std::vector<uint8_t> exch_cert = pattern(5000, 12);

    uint32_t length = 0;
    // Before any import, even a size query reports that no certificate exists.
    EXPECT_EQ(SKF_ExportCertificate(c, 1, nullptr, &length), SAR_CERTNOTFOUNTERR);
    ASSERT_EQ(
        SKF_ImportCertificate(c, 1, sign_cert.data(), static_cast<uint32_t>(sign_cert.size())),
        SAR_OK);
    ASSERT_EQ(
        SKF_ImportCertificate(c, 0, exch_cert.data(), static_cast<uint32_t>(exch_cert.size())),
        SAR_OK);

    uint8_t sign_flag = 0, exch_flag = 0;
    ASSERT_EQ(gm_get_container_info(c, nullptr, nullptr, nullptr, &sign_flag, &exch_flag), SAR_OK);
    EXPECT_EQ(sign_flag, 1);
    EXPECT_EQ(exch_flag, 1);

    // Flag 1 is the signing certificate and flag 0 the exchange certificate.
    for (const auto& [flag, expected] : {std::pair{1, &sign_cert}, std::pair{0, &exch_cert}}) {
        length = 0;
        ASSERT_EQ(SKF_ExportCertificate(c, flag, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, expected->size());
        std::vector<uint8_t> out(expected->size());
        // One byte short is refused, and the full size is written back.
        uint32_t small = length - 1;
        EXPECT_EQ(SKF_ExportCertificate(c, flag, out.data(), &small), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(small, expected->size());
        length = static_cast<uint32_t>(out.size());
        ASSERT_EQ(SKF_ExportCertificate(c, flag, out.data(), &length), SAR_OK);
        EXPECT_EQ(out, *expected) << "sign flag " << flag;
    }

    // Handle 0 and an application handle are both rejected as container handles.
    EXPECT_EQ(SKF_ImportCertificate(0, 1, sign_cert.data(), 10), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ImportCertificate(app, 1, sign_cert.data(), 10), SAR_INVALIDHANDLEERR);
    // Null data, zero length and a null length pointer are each rejected as bad parameters.
    EXPECT_EQ(SKF_ImportCertificate(c, 1, nullptr, 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportCertificate(c, 1, sign_cert.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExportCertificate(c, 1, nullptr, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ExportCertificate(0, 1, nullptr, &length), SAR_INVALIDHANDLEERR);
}

} // namespace
