// The PIN blocks the PIN commands carry: the card's challenge enciphered
// under the PIN's key (a login), and a new PIN under the key of the current
// or SO PIN (a change, an unblock). Either lets whoever reads it test guesses
// of the PIN offline, so no block may go back to the heap holding one. The
// builders run with no card; the watch looks for the block itself, computed
// beforehand from the same PIN.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string_view>
#include <vector>

#include "cmd_device.h"
#include "freed_blocks.h"
#include "param_name.h"
#include "sm_wrap.h"

namespace {

constexpr std::string_view current_pin = "31415926";
constexpr std::string_view new_pin = "27182818";
constexpr std::array<uint8_t, sm_challenge_size> challenge = {0x5E, 0x11, 0xA7, 0x03,
                                                              0xC4, 0x9B, 0x62, 0xD8};
constexpr std::array<uint8_t, sm_iv_size> iv{};
constexpr uint16_t app = 0x0102;

uint32_t fixed_mac(uint32_t, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint8_t* mac,
                   uint32_t* mac_length) {
    for (uint32_t i = 0; i < 4; ++i)
        mac[i] = static_cast<uint8_t>(0xA0 + i);
    *mac_length = 4;
    return 0;
}

// The block of `data` under the key of `pin`, as the command carries it.
std::vector<uint8_t> pin_block(std::string_view pin, std::span<const uint8_t> data) {
    sm_key key;
    secret_bytes block;
    if (!key.derive(pin) ||
        sm_wrap_block(key.bytes, data.data(), data.size(), block) != sm_result::ok)
        return {};
    return {block.begin(), block.end()};
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct pin_command_case {
    const char* name;
    std::vector<uint8_t> (*block)();
    cmd_built (*build)();
};

void PrintTo(const pin_command_case& c, std::ostream* os) {
    *os << c.name;
}

const pin_command_case cases[] = {
    {"login_challenge_under_the_pin_key", [] { return pin_block(current_pin, challenge); },
     [] { return build_verify_pin(challenge, pin_type_user, app, current_pin); }},
    {"new_pin_under_the_current_pin_key", [] { return pin_block(current_pin, bytes_of(new_pin)); },
     [] {
         return build_change_pin({fixed_mac, 0}, iv, pin_type_user, app, current_pin, new_pin);
     }},
};

class pin_command : public ::testing::TestWithParam<pin_command_case> {};

TEST_P(pin_command, leaves_no_block_on_the_heap_holding_its_pin_block) {
    const std::vector<uint8_t> block = GetParam().block();
    ASSERT_EQ(block.size(), 16u);
    size_t blocks = 0;
    {
        const freed_blocks::watch watch(block);
        {
            const cmd_built built = GetParam().build();
            ASSERT_NE(built.command, nullptr);
            // The command carries the block after the application id.
            const std::span<const uint8_t> data = built.command->data();
            ASSERT_GE(data.size(), 2 + block.size());
            EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin() + 2));
        }
        blocks = watch.blocks_with_secret();
    }
    EXPECT_EQ(blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(device_commands, pin_command, ::testing::ValuesIn(cases),
                         [](const auto& info) {
                             return test_support::param_name(info.param.name);
                         });

} // namespace
