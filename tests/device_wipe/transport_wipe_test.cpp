// The transport's own copies: an APDU's data and reply, the data a builder
// assembles, the serialised command and the PC/SC device's last response.
// Each case hands the secret to one of them and frees or replaces its
// storage; no block may go back to the heap with the secret in it.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "apdu_command.h"
#include "byte_writer.h"
#include "device_sc_manager.h"
#include "device_winscard.h"
#include "freed_blocks.h"
#include "param_name.h"
#include "transport.h"

namespace {

using freed_blocks::fill_secret;
using freed_blocks::holds_secret;

// A PC/SC device whose card answers every command with 64 secret bytes and
// 9000, written straight into the reply: the script keeps no copy of its own.
class secret_winscard : public device_winscard {
  public:
    secret_winscard() : device_winscard("Quessar secret") { set_card_handle(1); }
    ~secret_winscard() override { set_card_handle(0); }

    static constexpr size_t body = 64;

  protected:
    uint32_t exchange_once(const uint8_t*, size_t, uint8_t* reply, size_t* reply_length) override {
        if (*reply_length < body + 2) return 0x80100008u; // insufficient buffer
        fill_secret({reply, body});
        reply[body] = 0x90;
        reply[body + 1] = 0x00;
        *reply_length = body + 2;
        return 0;
    }
};

constexpr std::array<uint8_t, 7> get_dev_info = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

struct wipe_case {
    const char* name;
    // Runs with the watch on.
    std::function<void()> run;
};

// A case prints as its name in a failure message.
void PrintTo(const wipe_case& c, std::ostream* os) {
    *os << c.name;
}

const wipe_case cases[] = {
    {"apdu_reply_replaced_by_a_longer_one",
     [] {
         // A repeated command (a continued read) takes one reply after the
         // other; the longer second one moves the body to a new block.
         std::array<uint8_t, 66> secret_reply{};
         fill_secret({secret_reply.data(), 64});
         secret_reply[64] = 0x90;
         std::array<uint8_t, 1026> next{};
         next[1024] = 0x90;
         apdu_command command(apdu_case_2_ext, 0x80, 0x50, 0, 0);
         ASSERT_EQ(command.parse_reply(secret_reply.data(), secret_reply.size()), apdu_ok);
         ASSERT_EQ(command.parse_reply(next.data(), next.size()), apdu_ok);
         EXPECT_FALSE(holds_secret(command.reply()));
     }},
    {"builder_data_grown_past_its_reserve",
     [] {
         // A writer reserves 4096 bytes; a larger area grows once that is full.
         std::array<uint8_t, 4000> secret{};
         fill_secret(secret);
         const std::array<uint8_t, 200> more{};
         byte_writer w(8192);
         w.bytes(secret).bytes(more);
         ASSERT_TRUE(w.ok());
     }},
    {"serialised_command_to_a_device_no_longer_listed",
     [] {
         std::array<uint8_t, 32> key{};
         fill_secret(key);
         apdu_command command(apdu_case_3_ext, 0xC0, 0x12, 0, 0);
         ASSERT_EQ(command.set_data(key.data(), key.size()), apdu_ok);
         uint32_t status = 0;
         constexpr device_id no_such_device = ~device_id{0};
         EXPECT_EQ(apdu_transmit(no_such_device, command, status), transmit_removed);
         EXPECT_EQ(status, transport_exchange_failed);
     }},
    {"device_deleted_with_a_response_not_yet_taken",
     [] {
         auto owned = std::make_unique<secret_winscard>();
         secret_winscard* device = owned.get();
         device_manager().adopt_device(std::move(owned));
         ASSERT_EQ(device->send(get_dev_info.data(), get_dev_info.size()), 0u);
         // The reader left: the manager deletes its device.
         EXPECT_EQ(dev_remove(device->id()), 0);
     }},
};

class freed_copy : public ::testing::TestWithParam<wipe_case> {
  protected:
    void TearDown() override {
        while (device_node* node = device_manager().head())
            device_manager().remove_device(node);
    }
};

TEST_P(freed_copy, no_block_goes_back_to_the_heap_with_the_secret) {
    size_t blocks = 0;
    {
        const freed_blocks::watch watch;
        GetParam().run();
        blocks = watch.blocks_with_secret();
    }
    EXPECT_EQ(blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(transport, freed_copy, ::testing::ValuesIn(cases), [](const auto& info) {
    return test_support::param_name(info.param.name);
});

// The watch itself: a copy nobody wipes is seen, so that a case above cannot
// pass because nothing was looked at.
TEST(freed_blocks_watch, sees_a_vector_freed_with_the_secret) {
    size_t blocks = 0;
    {
        const freed_blocks::watch watch;
        {
            std::vector<uint8_t> copy(40);
            fill_secret(copy);
        }
        blocks = watch.blocks_with_secret();
    }
    EXPECT_EQ(blocks, 1u);
}

// The device hands its response on and keeps none of it.
TEST(device_winscard_response, is_not_kept_once_handed_on) {
    secret_winscard device;
    std::array<uint8_t, 256> reply{};
    size_t length = reply.size();
    ASSERT_EQ(
        device.send_and_receive(get_dev_info.data(), get_dev_info.size(), reply.data(), &length),
        0);
    ASSERT_EQ(length, secret_winscard::body + 2);
    EXPECT_TRUE(holds_secret({reply.data(), length})) << "the caller has the response";
    // The device object's own bytes (its members) no longer hold it.
    EXPECT_FALSE(holds_secret({reinterpret_cast<const uint8_t*>(&device), sizeof device}));
    length = reply.size();
    EXPECT_EQ(device.get_response(reply.data(), &length), 3) << "nothing left to hand on";
}

} // namespace
