// The device API's copies: random bytes drawn for a key, a private
// decryption's plain text, and the plain text of a cipher operation on the
// card (a key being wrapped) held between calls or joined for one. Each case
// gives the secret to the call (as the caller's plain text or as the card's
// answer) and watches every block freed during it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "card.h"
#include "device_sc_manager.h"
#include "freed_blocks.h"
#include "gm_api.h"
#include "gm_handles.h"
#include "param_name.h"
#include "transport.h"

namespace {

using freed_blocks::fill_secret;

constexpr const char* reader = "Quessar vKessa Tavrel 00 00";
constexpr uint32_t sm4_ecb = 0x401;
constexpr size_t block = 16;

uint32_t be16_at(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// A device in front of the simulated card. The commands whose data or reply
// carries the secret never reach the card (which would keep copies of its
// own); they are answered here, straight into the reply buffer: GenRandom and
// RSADecrypt with secret bytes, EncryptUpdate and EncryptFinal with zero
// bytes as long as the whole blocks of their data. It may also offer a
// cipher of its own (the direct path), which answers zero bytes.
class secret_device : public device_base {
  public:
    secret_device(cardsim::card& card, uint32_t direct_size)
        : card_(card), direct_size_(direct_size) {}

    uint32_t connect() override { return 0; }
    uint32_t disconnect() override { return 0; }
    const char* name() const override { return reader; }
    const char* reader_name() const override { return reader; }
    int32_t set_state(int32_t state) override { return state_ = state; }
    int32_t get_state() const override { return state_; }
    int32_t device_type() const override { return 2; }
    int get_direct_cipher_size(uint32_t* size) override {
        *size = direct_size_;
        return 0;
    }
    int direct_cipher(const direct_cipher_request& r) override {
        if (r.output_length == nullptr || *r.output_length < r.input.size()) return 1;
        std::memset(r.output, 0, r.input.size());
        *r.output_length = r.input.size();
        return 0;
    }

    int send_and_receive(const uint8_t* command, size_t length, uint8_t* reply,
                         size_t* reply_length) override {
        // Extended forms: CLA INS P1 P2 00 Lc/Le(2) ...
        const uint8_t cla = command[0], ins = command[1];
        const uint32_t field = length >= 7 ? be16_at(command + 5) : 0;
        size_t body = 0;
        bool secret = false;
        if (cla == 0x80 && ins == 0x50) { // GenRandom: Le
            body = field;
            secret = true;
        } else if (cla == 0xC0 && ins == 0x1A) { // RSADecrypt
            body = 64;
            secret = true;
        } else if (cla == 0x80 && (ins == 0xA8 || ins == 0xAA)) { // EncryptUpdate, EncryptFinal
            const size_t data = field - 6;                        // after app, cont, key
            body = (data + block - 1) / block * block;
        } else {
            const std::vector<uint8_t> answer = card_.transmit({command, length});
            if (answer.size() < 2 || answer.size() > *reply_length) return 2;
            std::memcpy(reply, answer.data(), answer.size());
            *reply_length = answer.size();
            return 0;
        }
        if (body + 2 > *reply_length) return 2;
        if (secret)
            fill_secret({reply, body});
        else
            std::memset(reply, 0, body);
        reply[body] = 0x90;
        reply[body + 1] = 0x00;
        *reply_length = body + 2;
        return 0;
    }

  private:
    cardsim::card& card_;
    uint32_t direct_size_;
    int32_t state_ = device_state_new;
};

BLOCKCIPHERPARAM no_iv(uint32_t padding) {
    BLOCKCIPHERPARAM p{};
    p.PaddingType = padding;
    return p;
}

struct session {
    DEVHANDLE dev = 0;
    HCONTAINER cont = 0;
};

// A session key on the card, ready to encrypt.
HANDLE encrypting_key(const session& s, uint32_t padding) {
    const std::array<uint8_t, 16> value = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01, 0x02};
    HANDLE key = 0;
    EXPECT_EQ(gm_set_symm_key(s.cont, value.data(), value.size(), sm4_ecb, &key), SAR_OK);
    EXPECT_EQ(SKF_EncryptInit(key, no_iv(padding)), SAR_OK);
    return key;
}

// Runs the calls it is given under the watch.
using watched = std::function<void(const std::function<void()>&)>;

// Under the watch: an update that sends one block of a secret plain text to
// the card and holds its other 12 bytes for the final step, then `end`, which
// ends the operation. The key, for what follows outside the watch.
HANDLE hold_plain_text_then(const session& s, const watched& watch,
                            const std::function<void(HANDLE)>& end) {
    const HANDLE key = encrypting_key(s, gm_padding_pkcs5);
    std::array<uint8_t, block + 12> plain{};
    fill_secret(plain);
    std::array<uint8_t, 2 * block> out{};
    watch([&] {
        uint32_t length = out.size();
        EXPECT_EQ(SKF_EncryptUpdate(key, plain.data(), plain.size(), out.data(), &length), SAR_OK);
        EXPECT_EQ(length, block);
        end(key);
    });
    return key;
}

struct api_case {
    const char* name;
    bool direct_path;
    // Set-up and checks outside the watch, the calls under it.
    std::function<void(const session&, const watched&)> run;
};

void PrintTo(const api_case& c, std::ostream* os) {
    *os << c.name;
}

const api_case cases[] = {
    {"random_bytes_for_a_key", false,
     [](const session& s, const watched& watch) {
         std::array<uint8_t, 32> random{};
         watch([&] { EXPECT_EQ(SKF_GenRandom(s.dev, random.data(), random.size()), SAR_OK); });
         EXPECT_TRUE(freed_blocks::holds_secret(random)) << "the card's bytes came through";
     }},
    {"rsa_decryption_of_a_wrapped_key", false,
     [](const session& s, const watched& watch) {
         const std::array<uint8_t, 128> wrapped{};
         std::array<uint8_t, 256> plain{};
         uint32_t length = plain.size();
         watch([&] {
             EXPECT_EQ(gm_rsa_private_decrypt(s.cont, 0, wrapped.data(), wrapped.size(),
                                              plain.data(), &length),
                       SAR_OK);
         });
         EXPECT_TRUE(freed_blocks::holds_secret({plain.data(), length}));
     }},
    {"one_shot_card_encryption", false,
     [](const session& s, const watched& watch) {
         const HANDLE key = encrypting_key(s, gm_padding_none);
         std::array<uint8_t, 2 * block> plain{};
         fill_secret(plain);
         std::array<uint8_t, 2 * block> out{};
         uint32_t length = out.size();
         watch([&] {
             EXPECT_EQ(SKF_Encrypt(key, plain.data(), plain.size(), out.data(), &length), SAR_OK);
         });
         EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
     }},
    {"held_plain_text_until_the_final_step", false,
     [](const session& s, const watched& watch) {
         const HANDLE key = hold_plain_text_then(s, watch, [](HANDLE k) {
             std::array<uint8_t, 2 * block> out{};
             uint32_t length = out.size();
             EXPECT_EQ(SKF_EncryptFinal(k, out.data(), &length), SAR_OK);
         });
         EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
     }},
    {"held_plain_text_of_a_key_closed_mid_operation", false,
     [](const session& s, const watched& watch) {
         (void)hold_plain_text_then(s, watch,
                                    [](HANDLE k) { EXPECT_EQ(SKF_CloseHandle(k), SAR_OK); });
     }},
    {"one_shot_encryption_by_the_device_itself", true,
     [](const session& s, const watched& watch) {
         const HANDLE key = encrypting_key(s, gm_padding_pkcs5);
         std::array<uint8_t, 2 * block + 4> plain{};
         fill_secret(plain);
         std::array<uint8_t, 3 * block> out{};
         uint32_t length = out.size();
         watch([&] {
             EXPECT_EQ(SKF_Encrypt(key, plain.data(), plain.size(), out.data(), &length), SAR_OK);
         });
         EXPECT_EQ(length, 3 * block);
         EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
     }},
};

class api_copy : public ::testing::TestWithParam<api_case> {
  protected:
    cardsim::card card;
    session s;

    void SetUp() override {
        device_manager().adopt_device(
            std::make_unique<secret_device>(card, GetParam().direct_path ? 4096 : 0));
        ASSERT_EQ(SKF_ConnectDev(reader, &s.dev), SAR_OK);
        HAPPLICATION app = 0;
        ASSERT_EQ(SKF_OpenApplication(s.dev, "APP", &app), SAR_OK);
        ASSERT_EQ(SKF_OpenContainer(app, gm_reserved_name, &s.cont), SAR_OK);
        ASSERT_EQ(gm_set_app_option(app, GM_APP_OPTION_USER_LOGGED_IN), SAR_OK);
        ASSERT_EQ(gm_find_dev(s.dev)->direct_cipher_size, GetParam().direct_path ? 4096u : 0u);
    }
    void TearDown() override {
        if (s.cont != 0) {
            EXPECT_EQ(SKF_CloseContainer(s.cont), SAR_OK);
        }
        if (s.dev != 0) {
            EXPECT_EQ(SKF_DisConnectDev(s.dev), SAR_OK);
        }
        while (device_node* node = device_manager().head())
            device_manager().remove_device(node);
    }
};

TEST_P(api_copy, no_block_goes_back_to_the_heap_with_the_secret) {
    size_t blocks = 0;
    bool watched_once = false;
    GetParam().run(s, [&](const std::function<void()>& calls) {
        const freed_blocks::watch watch;
        calls();
        blocks = watch.blocks_with_secret();
        watched_once = true;
    });
    ASSERT_TRUE(watched_once);
    EXPECT_EQ(blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(device_api, api_copy, ::testing::ValuesIn(cases), [](const auto& info) {
    return test_support::param_name(info.param.name);
});

} // namespace
