// Device API: session keys, symmetric cipher and digest on the card.
#include "gm_symmetric.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "cmd_crypto.h"
#include "cmd_device.h"
#include "gm_frame.h"
#include "gm_handles.h"
#include "transport.h"
#include "wipe.h"

namespace {

// The internal identifiers the card accepts, with their key and block lengths.
constexpr gm_symm_algorithm algorithms[] = {
    {0x80000211, 8, 8},   {0x80000212, 8, 8},   // DES
    {0x80000221, 16, 8},  {0x80000222, 16, 8},  // 3DES K1 K2 K1
    {0x80000241, 24, 8},  {0x80000242, 24, 8},  // 3DES K1 K2 K3
    {0x80000111, 16, 16}, {0x80000112, 16, 16}, // AES-128
    {0x80000121, 24, 16}, {0x80000122, 24, 16}, // AES-192
    {0x80000141, 32, 16}, {0x80000142, 32, 16}, // AES-256
    {0x101, 16, 16},      {0x102, 16, 16},      {0x104, 16, 16},
    {0x108, 16, 16},      {0x110, 16, 16}, // SM1
    {0x201, 16, 16},      {0x202, 16, 16},      {0x204, 16, 16},
    {0x208, 16, 16},      {0x210, 16, 16}, // SSF33
    {0x401, 16, 16},      {0x402, 16, 16},      {0x404, 16, 16},
    {0x408, 16, 16},      {0x410, 16, 16}, // SM4
};
// The table holds exactly 27 entries; a change to it must change this count too, so that an edit
// that adds or drops an entry by mistake fails to compile.
static_assert(std::size(algorithms) == 27);

// Turns the identifiers callers use into the card's own. Both 1 and 0x2001 give 0x80000241, and
// both 2 and 0x2002 give 0x80000242. Any other value comes back unchanged, so 0x101 through 0x410
// pass straight through. An unknown value also comes back unchanged and is then refused by
// find_internal.
uint32_t internal_id(uint32_t caller_id) {
    switch (caller_id) {
    case 0x801:
        return 0x80000211;
    case 0x802:
        return 0x80000212;
    case 0x1001:
        return 0x80000221;
    case 0x1002:
        return 0x80000222;
    case 1:
    case 0x2001:
        return 0x80000241;
    case 2:
    case 0x2002:
        return 0x80000242;
    case 0x4001:
        return 0x80000111;
    case 0x4002:
        return 0x80000112;
    case 0x8001:
        return 0x80000121;
    case 0x8002:
        return 0x80000122;
    case 0x10001:
        return 0x80000141;
    case 0x10002:
        return 0x80000142;
    default:
        return caller_id;
    }
}

// Linear search of the table by the card's identifier; nullptr when the value is not listed.
// gm_set_symm_key then turns that nullptr into SAR_INVALIDPARAMERR.
const gm_symm_algorithm* find_internal(uint32_t id) {
    for (const gm_symm_algorithm& a : algorithms)
        if (a.id == id) return &a;
    return nullptr;
}

// The modes that take whole blocks only; the comment in SKF_Decrypt names them ECB and CBC. Only
// these get PKCS#5 padding and the whole-block length checks.
bool block_mode(uint32_t alg) {
    return gm_symm_mode(alg) == 1 || gm_symm_mode(alg) == 2;
}
// The modes whose IV must be exactly one block long (see init_refusal).
bool chained_mode(uint32_t alg) {
    return gm_symm_mode(alg) == 2 || gm_symm_mode(alg) == 4 || gm_symm_mode(alg) == 8;
}

constexpr uint32_t op_none = 0;
constexpr uint32_t op_encrypt = 1;
constexpr uint32_t op_decrypt = 2;

// What one cipher call works with.
struct cipher_call {
    device_id device;
    // The tree's ids cut to 16 bits, the width the card commands take them in.
    uint16_t app, cont, key;
    gm_sc_key* object;
    // At least 1, so the divisions by it in floor_blocks and the step sums can never divide by
    // zero.
    uint32_t block;
    uint32_t step; // whole blocks of at most the chunk size
    // True only for PKCS#5 in a block mode; a stream mode never pads, even when the caller asked
    // for PKCS#5.
    bool padding;
    // The device's own cipher: offered when it reports a direct cipher size
    // larger than the chunk size; pieces of whole blocks of at most that size.
    bool direct_offered;
    uint32_t direct_step;
};

// Gathers everything one cipher call needs from the key's handle, or returns false when the value
// is no key handle. Example: with a chunk of 1000 and a block of 16, step = 1000/16*16 = 992. A
// device reporting a direct cipher size of 4096 with a chunk size of 1024 is offered the direct
// path with a direct_step of 4096. A direct size of 0 is never offered, and its step falls back to
// one block.
bool cipher_call_for(HANDLE hKey, cipher_call& call) {
    const gm_key_ref ref = gm_find_key(hKey);
    if (ref.key == nullptr) return false;
    const uint32_t block = std::max<uint32_t>(ref.key->block_size, 1);
    // chunk_size_min sets a floor under the step. The direct_offered test below compares against
    // the raw chunk size instead.
    const uint32_t chunk = std::max(cmd_get_chunk_size(ref.dev->device), chunk_size_min);
    const uint32_t direct = ref.dev->direct_cipher_size;
    call = {ref.dev->device,
            static_cast<uint16_t>(ref.app->app_id),
            static_cast<uint16_t>(ref.cont->container_id),
            static_cast<uint16_t>(ref.key->card_key_id),
            ref.key,
            block,
            std::max(block, chunk / block * block),
            ref.key->padding_type == gm_padding_pkcs5 && block_mode(ref.key->alg_id),
            direct > cmd_get_chunk_size(ref.dev->device),
            std::max(block, direct / block * block)};
    return true;
}

// Rounds n down to whole blocks: 20 bytes with a block of 16 give 16.
uint32_t floor_blocks(uint32_t n, uint32_t block) {
    return n / block * block;
}

// Bytes a decrypting update may send out of h held: with padding the last
// block always stays for the final step, which removes the padding.
uint32_t decrypt_sendable(uint32_t h, const cipher_call& c) {
    // Example with a block of 16: 32 bytes held and padding send 16 and keep 16, because floor(31)
    // = 16. Without padding, 20 held send 16 and keep 4. With padding, 0 held send nothing, and
    // the h == 0 test keeps h - 1 from wrapping.
    if (!c.padding) return floor_blocks(h, c.block);
    return h == 0 ? 0 : floor_blocks(h - 1, c.block);
}

// Cipher text length of n bytes encrypted in one go (card padding included).
uint32_t encrypt_length(uint32_t n, const cipher_call& c) {
    // Example with a block of 16: 20 bytes give 16 + 16 = 32. A whole 32 still gives 48, since
    // PKCS#5 always adds a full block of padding to aligned input. Without padding the length is
    // unchanged.
    return c.padding ? floor_blocks(n, c.block) + c.block : n;
}

// Sends count bytes (whole blocks) as Update commands of at most one step
// each; the output goes to out + *produced, whose room is capacity.
uint32_t send_updates(const cipher_call& c, bool encrypt, const uint8_t* data, uint32_t count,
                      uint8_t* out, uint32_t capacity, uint32_t* produced) {
    // Each command is told only the room still left after what earlier pieces produced. It reports
    // back what it wrote, so *produced ends as the total written.
    uint32_t done = 0;
    while (done < count) {
        const uint32_t piece = std::min(count - done, c.step);
        uint32_t size = capacity - *produced;
        const cmd_result rc = encrypt
                                  ? cmd_encrypt_update(c.device, c.app, c.cont, c.key, data + done,
                                                       piece, out + *produced, &size)
                                  : cmd_decrypt_update(c.device, c.app, c.cont, c.key, data + done,
                                                       piece, out + *produced, &size);
        // Stops at the first failing piece. Output of the earlier pieces stays in out, but callers
        // only set the length on success.
        if (rc != cmd_ok) return gm_wrapper_error(rc);
        *produced += size;
        done += piece;
    }
    return SAR_OK;
}

uint32_t send_final(const cipher_call& c, bool encrypt, const uint8_t* data, uint32_t count,
                    uint8_t* out, uint32_t capacity, uint32_t* produced) {
    // The final command gets the room left after the updates; the card may write up to a block
    // more than it was sent when it pads.
    uint32_t size = capacity - *produced;
    const cmd_result rc = encrypt ? cmd_encrypt_final(c.device, c.app, c.cont, c.key, data, count,
                                                      out + *produced, &size)
                                  : cmd_decrypt_final(c.device, c.app, c.cont, c.key, data, count,
                                                      out + *produced, &size);
    if (rc != cmd_ok) return gm_wrapper_error(rc);
    *produced += size;
    return SAR_OK;
}

// Bytes of n that go as updates before the final command. Encryption: every
// whole block (the final command carries what is short of a block, and the
// card pads). Decryption: every whole block but the last, which the final
// command carries (the card removes the padding from it); without padding,
// every whole block.
uint32_t encrypt_ahead_of_final(uint32_t n, const cipher_call& c) {
    // Example with a block of 16: n = 20 sends 16 as updates and 4 in the final command.
    return floor_blocks(n, c.block);
}
uint32_t decrypt_ahead_of_final(uint32_t n, const cipher_call& c) {
    // The same split as an update's: with padding, n = 48 sends 32 ahead and 16 in the final
    // command.
    return decrypt_sendable(n, c);
}

// Ends the key's operation (final step, one-shot, or a failure on the card
// in the middle of one: the card's state is unknown, so init starts again).
// The held bytes go with their block, which the swap frees (and so wipes).
void end_operation(gm_sc_key& key) {
    // Every path that ends an operation comes through here. Any later update or final call on the
    // key then fails with SAR_NOTINITIALIZEERR until a new init.
    key.cipher_op = op_none;
    // Swapping with an empty temporary frees the old storage too, not just its contents; clear()
    // would keep the capacity alive.
    secret_bytes().swap(key.block_buffer);
}

uint32_t direct_init(const cipher_call& c, const BLOCKCIPHERPARAM& param, bool encrypt);
uint32_t init_refusal(const cipher_call& c, const BLOCKCIPHERPARAM& param);

// The refusal checks run before end_operation, so a refused init leaves any running operation
// untouched. A card init that fails afterwards leaves the key with no operation at all. On a
// device that offers the direct path, the plain SKF init never sends a card command.
uint32_t cipher_init(HANDLE hKey, const BLOCKCIPHERPARAM& param, bool encrypt) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        gm_sc_key& key = *c.object;
        if (const uint32_t rv = init_refusal(c, param); rv != SAR_OK) return rv;
        end_operation(key);
        if (c.direct_offered) return direct_init(c, param, encrypt);
        const cmd_result rc =
            encrypt ? cmd_encrypt_init(c.device, c.app, c.cont, c.key, param.IV, param.IVLen,
                                       param.PaddingType, param.FeedBitLen)
                    : cmd_decrypt_init(c.device, c.app, c.cont, c.key, param.IV, param.IVLen,
                                       param.PaddingType, param.FeedBitLen);
        if (rc != cmd_ok) return gm_wrapper_error(rc);
        // The key's state changes only once the card has accepted the init.
        key.padding_type = param.PaddingType;
        key.cipher_op = encrypt ? op_encrypt : op_decrypt;
        key.direct_path = false;
        return SAR_OK;
    });
}

// Held bytes followed by the new data: a plain text (a key being wrapped,
// often) when encrypting.
secret_bytes joined(const gm_sc_key& key, const uint8_t* data, uint32_t length) {
    // Reserving first makes one allocation, so no partial copy of the plain text is left behind in
    // freed storage by a regrowth.
    secret_bytes all;
    all.reserve(key.block_buffer.size() + length);
    all.insert(all.end(), key.block_buffer.begin(), key.block_buffer.end());
    if (length != 0) all.insert(all.end(), data, data + length);
    return all;
}

// Keeps the bytes of all from offset on as the held bytes of the next call.
void hold_rest(gm_sc_key& key, const secret_bytes& all, uint32_t offset) {
    // The old held bytes are wiped before assign overwrites them, so none survive in storage that
    // assign may not reuse.
    wipe_contents(key.block_buffer);
    // offset is at most all.size(), since every caller passes a send value derived from that same
    // length.
    key.block_buffer.assign(all.begin() + offset, all.end());
}

// ---- Direct path ----

// Sends count bytes to the device's own cipher in pieces of at most one
// direct step; the output goes to out + *produced, whose room is capacity.
// Each piece must come back the same length (ECB, CBC, CFB and OFB keep the
// length; padding is the library's). The device starts from the IV with the
// first piece of an operation and chains on after it.
uint32_t direct_pieces(const cipher_call& c, bool encrypt, const uint8_t* data, uint32_t count,
                       uint8_t* out, uint32_t capacity, uint32_t* produced) {
    // Both checks, the room check and the length check, are made for each piece. So a partial
    // failure leaves only whole pieces in out, all of them counted in *produced.
    gm_sc_key& key = *c.object;
    uint32_t done = 0;
    while (done < count) {
        const uint32_t piece = std::min(count - done, c.direct_step);
        size_t size = capacity - *produced;
        if (size < piece) return SAR_BUFFER_TOO_SMALL;
        direct_cipher_request request;
        request.algorithm = key.alg_id;
        request.app_id = c.app;
        request.container_id = c.cont;
        request.card_key_id = c.key;
        request.first_call = key.first_call;
        // The IV is cut to the 32-byte record the key holds.
        request.iv = {key.iv, std::min<size_t>(key.iv_length, sizeof key.iv)};
        request.input = {data + done, piece};
        request.output = out + *produced;
        request.output_length = &size;
        const int rc =
            encrypt ? dev_direct_encrypt(c.device, request) : dev_direct_decrypt(c.device, request);
        // A result of a different length is treated as a failure of the device, because the length
        // rules of the callers depend on output equalling input.
        if (rc != 0 || size != piece) return SAR_FAIL;
        // Cleared only after a piece succeeds, so only the operation's first piece goes out with
        // the IV.
        key.first_call = 0;
        *produced += piece;
        done += piece;
    }
    return SAR_OK;
}

// Runs after init_refusal, which has capped IVLen at the size of param.IV.
uint32_t direct_init(const cipher_call& c, const BLOCKCIPHERPARAM& param, bool encrypt) {
    gm_sc_key& key = *c.object;
    // Nothing goes to the card: the device holds the key and is told the IV
    // with the first piece.
    std::memcpy(key.iv, param.IV, param.IVLen);
    key.iv_length = param.IVLen;
    key.first_call = 1;
    key.padding_type = param.PaddingType;
    key.cipher_op = encrypt ? op_encrypt : op_decrypt;
    key.direct_path = true;
    // Only encryption opens the device's cipher session here; decryption opens and closes it
    // around each update in direct_update. The return value is ignored in both places.
    if (encrypt) (void)dev_set_cipher_session(c.device, 1);
    return SAR_OK;
}

// PKCS#5 padding of the held bytes (block modes with padding only).
void append_padding(secret_bytes& all, const cipher_call& c) {
    if (!c.padding) return;
    // Example with a block of 16: 20 bytes get 12 bytes of value 12. A whole 32 get 16 bytes of
    // value 16.
    const uint32_t p = pad_length(c.block, static_cast<uint32_t>(all.size()));
    all.insert(all.end(), p, static_cast<uint8_t>(p));
}

// Removes the padding of a whole decrypted text: bad padding is an error
// (SAR_INDATAERR, as the card reports it), never data.
uint32_t direct_unpad(secret_bytes& plain, const cipher_call& c) {
    if (!c.padding) return SAR_OK;
    uint32_t length = 0;
    // A nonzero return from strip_padding (wrong shape or wrong padding bytes) becomes
    // SAR_INDATAERR, and the plain text is not resized.
    if (strip_padding(c.block, plain.data(), static_cast<uint32_t>(plain.size()), &length) != 0)
        return SAR_INDATAERR;
    plain.resize(length);
    return SAR_OK;
}

// Works out the same split as the card path in cipher_update, but sends the pieces to the device's
// own cipher. The output length is settled before anything runs. On failure the operation ends; on
// success the bytes not sent become the held bytes for the next call.
uint32_t direct_update(const cipher_call& c, const uint8_t* data, uint32_t length, uint8_t* out,
                       uint32_t* out_length, bool encrypt) {
    gm_sc_key& key = *c.object;
    if (length != 0 && data == nullptr) return SAR_INVALIDPARAMERR;
    const uint64_t held = uint64_t{key.block_buffer.size()} + length;
    // A total over 0xFFFFFFF0 is refused, so h fits 32 bits with room to spare.
    if (held > 0xFFFFFFF0u) return SAR_INDATALENERR;
    const auto h = static_cast<uint32_t>(held);
    const uint32_t send = encrypt ? floor_blocks(h, c.block) : decrypt_sendable(h, c);
    // A null out ends the call here with only the length, so nothing is sent and nothing held
    // changes.
    if (const uint32_t rv = gm_size_query(send, out, out_length); rv != SAR_OK || out == nullptr)
        return rv;
    const secret_bytes all = joined(key, data, length);
    uint32_t produced = 0;
    if (!encrypt) (void)dev_set_cipher_session(c.device, 1);
    const uint32_t rv = direct_pieces(c, encrypt, all.data(), send, out, *out_length, &produced);
    if (!encrypt) (void)dev_set_cipher_session(c.device, 0);
    if (rv != SAR_OK) {
        end_operation(key);
        return rv;
    }
    hold_rest(key, all, send);
    *out_length = produced;
    return SAR_OK;
}

// Encrypts all (padded here) and hands it out; the operation ends.
uint32_t direct_encrypt_all(const cipher_call& c, secret_bytes all, uint8_t* out,
                            uint32_t* out_length) {
    // Padding is added here, on the library side, since the device cipher keeps lengths unchanged;
    // so all reaches the size encrypt_length gave.
    append_padding(all, c);
    uint32_t produced = 0;
    const uint32_t rv = direct_pieces(c, true, all.data(), static_cast<uint32_t>(all.size()), out,
                                      *out_length, &produced);
    // Ends the operation and closes the device session whether the pieces succeeded or not.
    end_operation(*c.object);
    (void)dev_set_cipher_session(c.device, 0);
    if (rv == SAR_OK) *out_length = produced;
    return rv;
}

uint32_t direct_encrypt(const cipher_call& c, const uint8_t* data, uint32_t length, uint8_t* out,
                        uint32_t* out_length) {
    gm_sc_key& key = *c.object;
    if (length != 0 && data == nullptr) return SAR_INVALIDPARAMERR;
    const uint64_t total = uint64_t{key.block_buffer.size()} + length;
    // The bound leaves room for one block of padding, so the padded length still fits 32 bits.
    if (total > 0xFFFFFFF0u - c.block) return SAR_INDATALENERR;
    const auto n = static_cast<uint32_t>(total);
    // Without padding, ECB and CBC need whole blocks in total, counting the held bytes.
    if (!c.padding && block_mode(key.alg_id) && n % c.block != 0) return SAR_INVALIDPARAMERR;
    if (const uint32_t rv = gm_size_query(encrypt_length(n, c), out, out_length);
        rv != SAR_OK || out == nullptr)
        return rv;
    return direct_encrypt_all(c, joined(key, data, length), out, out_length);
}

uint32_t direct_encrypt_final(const cipher_call& c, uint8_t* out, uint32_t* out_length) {
    gm_sc_key& key = *c.object;
    const auto held = static_cast<uint32_t>(key.block_buffer.size());
    if (!c.padding && block_mode(key.alg_id) && held % c.block != 0) return SAR_INVALIDPARAMERR;
    if (const uint32_t rv = gm_size_query(encrypt_length(held, c), out, out_length);
        rv != SAR_OK || out == nullptr)
        return rv;
    // The held bytes are passed by value, so end_operation inside direct_encrypt_all can free the
    // key's own copy safely.
    return direct_encrypt_all(c, key.block_buffer, out, out_length);
}

// Decrypts all, removes the padding and hands it out; the operation ends.
uint32_t direct_decrypt_all(const cipher_call& c, const secret_bytes& all, uint8_t* out,
                            uint32_t* out_length) {
    // The plain text (an unwrapped key, often) goes with its block.
    secret_bytes plain(all.size());
    // Decrypts into a scratch buffer of the cipher text's size. out was only checked for n bytes,
    // and the plain text is never longer than that.
    uint32_t produced = 0;
    uint32_t rv = direct_pieces(c, false, all.data(), static_cast<uint32_t>(all.size()),
                                plain.data(), static_cast<uint32_t>(plain.size()), &produced);
    // The operation ends before the padding check, so bad padding also leaves the key needing a
    // new init.
    end_operation(*c.object);
    if (rv == SAR_OK) rv = direct_unpad(plain, c);
    if (rv == SAR_OK) {
        // The output is written only on full success; a padding error leaves out untouched.
        if (!plain.empty()) std::memcpy(out, plain.data(), plain.size());
        *out_length = static_cast<uint32_t>(plain.size());
    }
    return rv;
}

uint32_t direct_decrypt(const cipher_call& c, const uint8_t* data, uint32_t length, uint8_t* out,
                        uint32_t* out_length) {
    gm_sc_key& key = *c.object;
    if (length != 0 && data == nullptr) return SAR_INVALIDPARAMERR;
    const uint64_t total = uint64_t{key.block_buffer.size()} + length;
    if (total > 0xFFFFFFF0u) return SAR_INDATALENERR;
    const auto n = static_cast<uint32_t>(total);
    // Decryption needs whole blocks in ECB and CBC with or without padding.
    if (block_mode(key.alg_id) && n % c.block != 0) return SAR_INDATALENERR;
    // With padding, an empty input has no last block to take the padding from.
    if (c.padding && n == 0) return SAR_INDATALENERR;
    // The size asked for is the full cipher length, an upper bound, because the padding is only
    // known after decryption.
    if (const uint32_t rv = gm_size_query(n, out, out_length); rv != SAR_OK || out == nullptr)
        return rv;
    return direct_decrypt_all(c, joined(key, data, length), out, out_length);
}

uint32_t direct_decrypt_final(const cipher_call& c, uint8_t* out, uint32_t* out_length) {
    gm_sc_key& key = *c.object;
    const auto held = static_cast<uint32_t>(key.block_buffer.size());
    if (block_mode(key.alg_id) && held % c.block != 0) return SAR_INDATALENERR;
    if (c.padding && held == 0) return SAR_INDATALENERR;
    if (const uint32_t rv = gm_size_query(held, out, out_length); rv != SAR_OK || out == nullptr)
        return rv;
    // key.block_buffer is read by direct_pieces before end_operation frees it, and is not used
    // after that.
    return direct_decrypt_all(c, key.block_buffer, out, out_length);
}

// The checks of every init, on either path.
uint32_t init_refusal(const cipher_call& c, const BLOCKCIPHERPARAM& param) {
    // The IV record holds 32 bytes; the chained modes need exactly one block.
    if (param.IVLen > sizeof param.IV) return SAR_INVALIDPARAMERR;
    // Example: for a 16-byte block algorithm in a chained mode, IVLen must be exactly 16. Modes
    // that are not chained accept any IV length up to the record's size.
    if (chained_mode(c.object->alg_id) && param.IVLen != c.block) return SAR_INVALIDPARAMERR;
    if (param.PaddingType != gm_padding_none && param.PaddingType != gm_padding_pkcs5)
        return SAR_INVALIDPARAMERR;
    return SAR_OK;
}

// A direct entry: the key's operation of that kind must run on the direct path.
template <typename Body> uint32_t direct_entry(HANDLE hKey, uint32_t op, Body&& body) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        if (c.object->cipher_op != op || !c.object->direct_path) return SAR_NOTINITIALIZEERR;
        return body(c);
    });
}

// The SKF update. On a direct-path key it hands over to direct_update. Otherwise it sends whole
// blocks as card Update commands and keeps the remainder for the next call. Encryption keeps only
// what is short of a block; decryption with padding also keeps the last whole block. Example with
// a block of 16: 4 bytes held plus 30 new make 34. Encrypting sends 32 and holds 2. Decrypting
// with padding sends 32 and holds 2, since floor(33) = 32.
uint32_t cipher_update(HANDLE hKey, const uint8_t* data, uint32_t length, uint8_t* out,
                       uint32_t* out_length, bool encrypt) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        gm_sc_key& key = *c.object;
        if (key.cipher_op != (encrypt ? op_encrypt : op_decrypt)) return SAR_NOTINITIALIZEERR;
        if (key.direct_path) return direct_update(c, data, length, out, out_length, encrypt);
        if (length != 0 && data == nullptr) return SAR_INVALIDPARAMERR;
        const uint64_t held = uint64_t{key.block_buffer.size()} + length;
        if (held > 0xFFFFFFF0u) return SAR_INDATALENERR;
        const auto h = static_cast<uint32_t>(held);
        const uint32_t send = encrypt ? floor_blocks(h, c.block) : decrypt_sendable(h, c);
        // The size is settled before anything is sent: nothing is lost to a
        // buffer that is too small.
        if (const uint32_t rv = gm_size_query(send, out, out_length);
            rv != SAR_OK || out == nullptr)
            return rv;
        const secret_bytes all = joined(key, data, length);
        uint32_t produced = 0;
        if (const uint32_t rv =
                send_updates(c, encrypt, all.data(), send, out, *out_length, &produced);
            rv != SAR_OK) {
            // A failed update leaves the card's state unknown, so the operation ends and must be
            // started again with a new init.
            end_operation(key);
            return rv;
        }
        hold_rest(key, all, send);
        *out_length = produced;
        return SAR_OK;
    });
}

} // namespace

// Resolves a caller's identifier to its table entry (identifier, key length, block length), or
// nullptr.
const gm_symm_algorithm* gm_symm_algorithm_for(uint32_t caller_id) {
    return find_internal(internal_id(caller_id));
}

// Loads a session key into the container on the card and makes its handle. The key's entry records
// the card's identifier, not the caller's, and takes its block size from the table.
uint32_t gm_set_symm_key(HCONTAINER hContainer, const uint8_t* pbKey, uint32_t ulKeyLen,
                         uint32_t ulAlgId, HANDLE* phKey) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_cont_ref ref = gm_find_cont(hContainer);
        if (ref.cont == nullptr) return SAR_INVALIDHANDLEERR;
        const gm_symm_algorithm* alg = gm_symm_algorithm_for(ulAlgId);
        if (alg == nullptr || phKey == nullptr || pbKey == nullptr) return SAR_INVALIDPARAMERR;
        // The card reads the key by the algorithm's length: a shorter value
        // would be padded with whatever follows it.
        if (ulKeyLen != alg->key_length) return SAR_INVALIDPARAMERR;
        const device_id device = ref.dev->device;
        const auto app16 = static_cast<uint16_t>(ref.app->app_id);
        const auto cont16 = static_cast<uint16_t>(ref.cont->container_id);
        // The card fills this with the slot it chose; it becomes the handle's card_key_id.
        uint16_t card_key = 0;
        const cmd_result rc =
            cmd_set_session_key(device, app16, cont16, alg->id, pbKey, ulKeyLen, &card_key);
        // No key slot free on the card. No key is destroyed to make room: a
        // caller's key may be in the middle of an operation (of this process
        // or another one), and the library keeps no session key of its own.
        if (rc != cmd_ok && rc.status_word == 0x6A84) return SAR_NO_ROOM;
        if (rc != cmd_ok) return gm_wrapper_error(rc);
        gm_sc_key* key = ref.cont->add_key(card_key, alg->id);
        if (key == nullptr) {
            (void)cmd_destroy_session_key(device, app16, cont16, card_key);
            return SAR_MEMORYERR;
        }
        key->block_size = alg->block_length;
        *phKey = key->handle();
        return SAR_OK;
    });
}

uint32_t SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return cipher_init(hKey, EncryptParam, true);
}

uint32_t SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return cipher_init(hKey, DecryptParam, false);
}

uint32_t SKF_EncryptUpdate(HANDLE hKey, const uint8_t* pbData, uint32_t ulDataLen,
                           uint8_t* pbEncryptedData, uint32_t* pulEncryptedLen) {
    return cipher_update(hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true);
}

uint32_t SKF_DecryptUpdate(HANDLE hKey, const uint8_t* pbEncryptedData, uint32_t ulEncryptedLen,
                           uint8_t* pbData, uint32_t* pulDataLen) {
    return cipher_update(hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, false);
}

// One-shot encryption: held bytes plus the new data, with every whole block sent as updates and
// the rest in one final command. The operation then ends whatever the outcome. Example with a
// block of 16 and padding: 20 bytes send 16 as an update and 4 in the final command, and the card
// pads the 4 to give 32 in all.
uint32_t SKF_Encrypt(HANDLE hKey, const uint8_t* pbData, uint32_t ulDataLen,
                     uint8_t* pbEncryptedData, uint32_t* pulEncryptedLen) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        gm_sc_key& key = *c.object;
        if (key.cipher_op != op_encrypt) return SAR_NOTINITIALIZEERR;
        if (key.direct_path)
            return direct_encrypt(c, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
        if (ulDataLen != 0 && pbData == nullptr) return SAR_INVALIDPARAMERR;
        const uint64_t total = uint64_t{key.block_buffer.size()} + ulDataLen;
        // As on the direct path, room is kept for one padding block so encrypt_length cannot wrap.
        if (total > 0xFFFFFFF0u - c.block) return SAR_INDATALENERR;
        const auto n = static_cast<uint32_t>(total);
        if (!c.padding && block_mode(key.alg_id) && n % c.block != 0) return SAR_INVALIDPARAMERR;
        if (const uint32_t rv =
                gm_size_query(encrypt_length(n, c), pbEncryptedData, pulEncryptedLen);
            rv != SAR_OK || pbEncryptedData == nullptr)
            return rv;
        // The held bytes from earlier updates come first, so Encrypt after Update finishes the
        // same operation.
        const secret_bytes all = joined(key, pbData, ulDataLen);
        const uint32_t early = encrypt_ahead_of_final(n, c);
        uint32_t produced = 0;
        uint32_t rv =
            send_updates(c, true, all.data(), early, pbEncryptedData, *pulEncryptedLen, &produced);
        if (rv == SAR_OK)
            rv = send_final(c, true, all.data() + early, n - early, pbEncryptedData,
                            *pulEncryptedLen, &produced);
        end_operation(key);
        if (rv == SAR_OK) *pulEncryptedLen = produced;
        return rv;
    });
}

// One-shot decryption, split by decrypt_ahead_of_final. Example with a block of 16 and padding: 48
// bytes send 32 as updates and 16 in the final command, and the card strips the padding from the
// last block. Without padding in a stream mode, 20 bytes send nothing as updates and all 20 in the
// final command, since floor(20) = 16... so in fact 16 go as updates and 4 in the final command.
uint32_t SKF_Decrypt(HANDLE hKey, const uint8_t* pbEncryptedData, uint32_t ulEncryptedLen,
                     uint8_t* pbData, uint32_t* pulDataLen) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        gm_sc_key& key = *c.object;
        if (key.cipher_op != op_decrypt) return SAR_NOTINITIALIZEERR;
        if (key.direct_path)
            return direct_decrypt(c, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
        if (ulEncryptedLen != 0 && pbEncryptedData == nullptr) return SAR_INVALIDPARAMERR;
        const uint64_t total = uint64_t{key.block_buffer.size()} + ulEncryptedLen;
        if (total > 0xFFFFFFF0u) return SAR_INDATALENERR;
        const auto n = static_cast<uint32_t>(total);
        // The same rule as encryption: ECB and CBC take whole blocks, the
        // stream modes any length.
        if (block_mode(key.alg_id) && n % c.block != 0) return SAR_INDATALENERR;
        // With padding, at least one block is needed to carry it.
        if (c.padding && n == 0) return SAR_INDATALENERR;
        // n is an upper bound on the plain text, since the card removes the padding.
        if (const uint32_t rv = gm_size_query(n, pbData, pulDataLen);
            rv != SAR_OK || pbData == nullptr)
            return rv;
        const secret_bytes all = joined(key, pbEncryptedData, ulEncryptedLen);
        const uint32_t early = decrypt_ahead_of_final(n, c);
        uint32_t produced = 0;
        uint32_t rv = send_updates(c, false, all.data(), early, pbData, *pulDataLen, &produced);
        if (rv == SAR_OK)
            rv =
                send_final(c, false, all.data() + early, n - early, pbData, *pulDataLen, &produced);
        end_operation(key);
        if (rv == SAR_OK) *pulDataLen = produced;
        return rv;
    });
}

// Finishes an encryption from the held bytes alone. With padding, even 0 held gives a full block:
// encrypt_length(0) = 16 with a block of 16.
uint32_t SKF_EncryptFinal(HANDLE hKey, uint8_t* pbEncryptedData, uint32_t* pulEncryptedDataLen) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        gm_sc_key& key = *c.object;
        if (key.cipher_op != op_encrypt) return SAR_NOTINITIALIZEERR;
        if (key.direct_path) return direct_encrypt_final(c, pbEncryptedData, pulEncryptedDataLen);
        const auto held = static_cast<uint32_t>(key.block_buffer.size());
        // Without padding, a block mode's held bytes must already be whole blocks, because nothing
        // will fill them out.
        if (!c.padding && block_mode(key.alg_id) && held % c.block != 0) return SAR_INVALIDPARAMERR;
        if (const uint32_t rv =
                gm_size_query(encrypt_length(held, c), pbEncryptedData, pulEncryptedDataLen);
            rv != SAR_OK || pbEncryptedData == nullptr)
            return rv;
        const uint32_t early = encrypt_ahead_of_final(held, c);
        uint32_t produced = 0;
        // The updates are sent from the key's own buffer, which stays alive until end_operation
        // below.
        uint32_t rv = send_updates(c, true, key.block_buffer.data(), early, pbEncryptedData,
                                   *pulEncryptedDataLen, &produced);
        if (rv == SAR_OK)
            rv = send_final(c, true, key.block_buffer.data() + early, held - early, pbEncryptedData,
                            *pulEncryptedDataLen, &produced);
        end_operation(key);
        if (rv == SAR_OK) *pulEncryptedDataLen = produced;
        return rv;
    });
}

uint32_t SKF_DecryptFinal(HANDLE hKey, uint8_t* pbDecryptedData, uint32_t* pulDecryptedDataLen) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        gm_sc_key& key = *c.object;
        if (key.cipher_op != op_decrypt) return SAR_NOTINITIALIZEERR;
        if (key.direct_path) return direct_decrypt_final(c, pbDecryptedData, pulDecryptedDataLen);
        const auto held = static_cast<uint32_t>(key.block_buffer.size());
        if (block_mode(key.alg_id) && held % c.block != 0) return SAR_INDATALENERR;
        if (c.padding && held == 0) return SAR_INDATALENERR;
        if (const uint32_t rv = gm_size_query(held, pbDecryptedData, pulDecryptedDataLen);
            rv != SAR_OK || pbDecryptedData == nullptr)
            return rv;
        // All but the last block ahead; the final command carries that one.
        const uint32_t early = held > c.block ? held - c.block : 0;
        uint32_t produced = 0;
        uint32_t rv = send_updates(c, false, key.block_buffer.data(), early, pbDecryptedData,
                                   *pulDecryptedDataLen, &produced);
        if (rv == SAR_OK)
            rv = send_final(c, false, key.block_buffer.data() + early, held - early,
                            pbDecryptedData, *pulDecryptedDataLen, &produced);
        end_operation(key);
        if (rv == SAR_OK) *pulDecryptedDataLen = produced;
        return rv;
    });
}

// ---- Direct path entries ----

namespace {

// Starts an operation on the device's own cipher when the caller asks for it explicitly. The same
// checks as any init run first. A device that offers no direct cipher is refused, and nothing is
// changed.
uint32_t direct_init_entry(HANDLE hKey, const BLOCKCIPHERPARAM& param, bool encrypt) {
    return gm_locked_call([&]() -> uint32_t {
        cipher_call c{};
        if (!cipher_call_for(hKey, c)) return SAR_INVALIDHANDLEERR;
        if (const uint32_t rv = init_refusal(c, param); rv != SAR_OK) return rv;
        // Only a device with its own cipher can run the operation.
        if (!c.direct_offered) return SAR_NOTSUPPORTYETERR;
        // Any earlier operation on the key, on either path, ends here before the new one begins.
        end_operation(*c.object);
        return direct_init(c, param, encrypt);
    });
}

} // namespace

uint32_t gm_encrypt_init_direct(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return direct_init_entry(hKey, EncryptParam, true);
}

uint32_t gm_decrypt_init_direct(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return direct_init_entry(hKey, DecryptParam, false);
}

uint32_t gm_encrypt_update_direct(HANDLE hKey, const uint8_t* pbData, uint32_t ulDataLen,
                                  uint8_t* pbEncryptedData, uint32_t* pulEncryptedLen) {
    return direct_entry(hKey, op_encrypt, [&](const cipher_call& c) {
        return direct_update(c, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, true);
    });
}

uint32_t gm_encrypt_final_direct(HANDLE hKey, uint8_t* pbEncryptedData,
                                 uint32_t* pulEncryptedDataLen) {
    return direct_entry(hKey, op_encrypt, [&](const cipher_call& c) {
        return direct_encrypt_final(c, pbEncryptedData, pulEncryptedDataLen);
    });
}

uint32_t gm_encrypt_direct(HANDLE hKey, const uint8_t* pbData, uint32_t ulDataLen,
                           uint8_t* pbEncryptedData, uint32_t* pulEncryptedLen) {
    return direct_entry(hKey, op_encrypt, [&](const cipher_call& c) {
        return direct_encrypt(c, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    });
}

uint32_t gm_decrypt_update_direct(HANDLE hKey, const uint8_t* pbEncryptedData,
                                  uint32_t ulEncryptedLen, uint8_t* pbData, uint32_t* pulDataLen) {
    return direct_entry(hKey, op_decrypt, [&](const cipher_call& c) {
        return direct_update(c, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, false);
    });
}

uint32_t gm_decrypt_final_direct(HANDLE hKey, uint8_t* pbDecryptedData,
                                 uint32_t* pulDecryptedDataLen) {
    return direct_entry(hKey, op_decrypt, [&](const cipher_call& c) {
        return direct_decrypt_final(c, pbDecryptedData, pulDecryptedDataLen);
    });
}

uint32_t gm_decrypt_direct(HANDLE hKey, const uint8_t* pbEncryptedData, uint32_t ulEncryptedLen,
                           uint8_t* pbData, uint32_t* pulDataLen) {
    return direct_entry(hKey, op_decrypt, [&](const cipher_call& c) {
        return direct_decrypt(c, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    });
}

// ---- Digest ----

namespace {

// GM/T 0003 recommended curve: a, b, Gx, Gy (the signer-identity input).
constexpr uint8_t sm2_curve_params[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

// The reply buffer holds 256 bytes, well over the longest digest length gm_digest_length gives
// (64).
constexpr uint32_t digest_reply_space = 256;
// GetDevInfo: firmware version bytes.
constexpr size_t firmware_major_offset = 198;
constexpr size_t firmware_minor_offset = 199;
constexpr uint8_t identity_form_below_minor = 82;
// Length of one coordinate as hashed and sent. Only the last 32 bytes of each coordinate field of
// the key record are used.
constexpr size_t sm2_coordinate = 32;
// Longest signer identifier: ENTL, its length in bits, is 16 bits (GM/T 0003).
constexpr uint32_t sm2_id_max = 0x1FFF;

// Ids 1, 2, 4 and 0x80 through 0x83. Id 3 is refused from callers even though it is what 4 is sent
// as.
bool hash_id_accepted(uint32_t id) {
    return id == 1 || id == 2 || id == 4 || (id >= 0x80 && id <= 0x83);
}

// gm_digest_sha256 goes to the card as 3. Every other id is sent as it is, and the digest handle
// stores the id in this sent form.
uint32_t sent_hash_id(uint32_t id) {
    return id == gm_digest_sha256 ? 3 : id;
}

// Digest handle and its device, with the card's digest context still its own.
struct digest_call {
    gm_sc_dev* dev = nullptr;
    gm_sc_digest* digest = nullptr;
};

// Both checks must pass: the handle must exist, and it must still own the device's one digest
// context. A later SKF_DigestInit on the same device takes the context over, and older handles
// then get SAR_NOTINITIALIZEERR.
uint32_t digest_call_for(HANDLE hHash, digest_call& call) {
    const gm_digest_ref ref = gm_find_digest(hHash);
    if (ref.digest == nullptr) return SAR_INVALIDHANDLEERR;
    if (ref.dev->digest_owner != hHash) return SAR_NOTINITIALIZEERR;
    call = {ref.dev, ref.digest};
    return SAR_OK;
}

uint32_t digest_chunk(const gm_sc_dev* dev) {
    return std::max(cmd_get_chunk_size(dev->device), chunk_size_min);
}

// Sends data as DigestUpdate commands of at most the chunk size.
uint32_t digest_pieces(device_id device, const uint8_t* data, uint32_t length, uint32_t chunk) {
    uint32_t done = 0;
    while (done < length) {
        // Example with a chunk of 1024: 3000 bytes go as 1024, 1024 and 952.
        const uint32_t piece = std::min(length - done, chunk);
        if (const cmd_result rc = cmd_digest_update(device, data + done, piece, 0); rc != cmd_ok)
            return gm_wrapper_error(rc);
        done += piece;
    }
    return SAR_OK;
}

// The older firmware computes no Z itself: the signer-identity input is hashed
// on the card first, and the new digest starts with the Z it gave.
uint32_t identity_form_init(device_id device, const ECCPUBLICKEYBLOB& key, const uint8_t* id,
                            uint32_t id_length) {
    // The input is ENTL (two bytes, big-endian) || ID || curve parameters || X || Y. Example: a
    // 16-byte ID gives ENTL 128 (0x00 0x80), and the input is 2 + 16 + 128 + 64 = 210 bytes.
    std::vector<uint8_t> input;
    input.reserve(2 + id_length + sizeof sm2_curve_params + 2 * sm2_coordinate);
    // sm2_id_max keeps this within 16 bits: 0x1FFF * 8 = 0xFFF8.
    const uint32_t entl = id_length * 8;
    input.push_back(static_cast<uint8_t>(entl >> 8));
    input.push_back(static_cast<uint8_t>(entl));
    if (id_length != 0) input.insert(input.end(), id, id + id_length);
    input.insert(input.end(), std::begin(sm2_curve_params), std::end(sm2_curve_params));
    input.insert(input.end(), key.XCoordinate + sizeof key.XCoordinate - sm2_coordinate,
                 key.XCoordinate + sizeof key.XCoordinate);
    input.insert(input.end(), key.YCoordinate + sizeof key.YCoordinate - sm2_coordinate,
                 key.YCoordinate + sizeof key.YCoordinate);
    // The same card digest context computes Z first; it is then restarted for the caller's digest.
    if (const cmd_result rc = cmd_digest_init(device, gm_digest_sm3, nullptr, 0, nullptr, 0, 0);
        rc != cmd_ok)
        return gm_wrapper_error(rc);
    if (const cmd_result rc =
            cmd_digest_update(device, input.data(), static_cast<uint32_t>(input.size()), 0);
        rc != cmd_ok)
        return gm_wrapper_error(rc);
    std::array<uint8_t, 64> z{};
    uint32_t z_length = z.size();
    if (const cmd_result rc = cmd_digest_final(device, nullptr, 0, z.data(), &z_length);
        rc != cmd_ok)
        return gm_wrapper_error(rc);
    // Any Z other than 32 bytes is refused, since it is fed to the new digest exactly as the card
    // returned it.
    if (z_length != sm2_coordinate) return SAR_FAIL;
    // A fresh SM3 digest is started and fed Z, so the caller's data that follows is hashed after
    // Z.
    if (const cmd_result rc = cmd_digest_init(device, gm_digest_sm3, nullptr, 0, nullptr, 0, 0);
        rc != cmd_ok)
        return gm_wrapper_error(rc);
    if (const cmd_result rc = cmd_digest_update(device, z.data(), z_length, 0); rc != cmd_ok)
        return gm_wrapper_error(rc);
    return SAR_OK;
}

} // namespace

// The digest length expected for a sent id; 3 and 4 both give 32. Any other id, 0x80 among them,
// gives 0, and for those the reply length is not checked.
uint32_t gm_digest_length(uint32_t hash_id) {
    switch (hash_id) {
    case 1:
    case 3:
    case 4:
        return 32;
    case 2:
        return 20;
    case 0x81:
        return 16;
    case 0x82:
        return 48;
    case 0x83:
        return 64;
    default:
        return 0;
    }
}

// Starts a digest on the device's one card context and makes a handle that owns it. A null or
// unknown hDev gives SAR_INVALIDPARAMERR, not a handle error. An SM3 digest with a public key
// takes one of two forms. The identity form hashes Z on the card first; the key form sends the key
// and ID with the init. Every other case sends a plain init with the sent id.
uint32_t SKF_DigestInit(DEVHANDLE hDev, uint32_t ulAlgID, const ECCPUBLICKEYBLOB* pPubKey,
                        const uint8_t* pucID, uint32_t ulIDLen, HANDLE* phHash) {
    return gm_locked_call([&]() -> uint32_t {
        gm_sc_dev* dev = gm_find_dev(hDev);
        if (dev == nullptr) return SAR_INVALIDPARAMERR;
        if (phHash == nullptr || !hash_id_accepted(ulAlgID)) return SAR_INVALIDPARAMERR;
        if (ulIDLen != 0 && pucID == nullptr) return SAR_INVALIDPARAMERR;
        if (ulIDLen > sm2_id_max) return SAR_INVALIDPARAMERR;
        const device_id device = dev->device;
        // A public key counts only with SM3; for any other id it is ignored.
        const bool with_key = pPubKey != nullptr && ulAlgID == gm_digest_sm3;
        // The firmware decides only between the two forms of an SM3 digest
        // with a public key; no other digest pays for the extra command.
        bool identity_form = false;
        if (with_key) {
            std::array<uint8_t, gm_card_dev_info_size> info{};
            uint32_t size = info.size();
            if (const cmd_result rc = cmd_get_dev_info(device, info.data(), &size); rc != cmd_ok)
                return gm_wrapper_error(rc);
            // A short device-information reply, one that does not reach the minor byte, counts as
            // newer firmware.
            if (size > firmware_minor_offset)
                identity_form = info[firmware_major_offset] == 1 &&
                                info[firmware_minor_offset] < identity_form_below_minor;
        }
        if (identity_form) {
            if (const uint32_t rv = identity_form_init(device, *pPubKey, pucID, ulIDLen);
                rv != SAR_OK)
                return rv;
        } else if (with_key && ulIDLen != 0) {
            // 4 + 64 = 68 bytes: the bit length, X and Y.
            std::array<uint8_t, 4 + 2 * sm2_coordinate> key{};
            // The bit length is bounded in this copy: the caller's record is input only.
            put_be32(std::min<uint32_t>(pPubKey->BitLen, 256), key.data());
            std::memcpy(key.data() + 4,
                        pPubKey->XCoordinate + sizeof pPubKey->XCoordinate - sm2_coordinate,
                        sm2_coordinate);
            std::memcpy(key.data() + 4 + sm2_coordinate,
                        pPubKey->YCoordinate + sizeof pPubKey->YCoordinate - sm2_coordinate,
                        sm2_coordinate);
            // This branch sends ulAlgID unmapped, which is safe only because with_key holds only
            // for SM3.
            if (const cmd_result rc =
                    cmd_digest_init(device, static_cast<uint8_t>(ulAlgID), key.data(),
                                    static_cast<uint32_t>(key.size()), pucID, ulIDLen, 0);
                rc != cmd_ok)
                return gm_wrapper_error(rc);
        } else {
            if (const cmd_result rc = cmd_digest_init(
                    device, static_cast<uint8_t>(sent_hash_id(ulAlgID)), nullptr, 0, nullptr, 0, 0);
                rc != cmd_ok)
                return gm_wrapper_error(rc);
        }
        // The handle stores the sent id, so gm_digest_length is later asked with 3 where the
        // caller used 4; both give 32.
        gm_sc_digest* digest = dev->add_digest(sent_hash_id(ulAlgID));
        if (digest == nullptr) return SAR_MEMORYERR;
        // The new handle takes over the card context; any earlier digest handle on this device now
        // fails with SAR_NOTINITIALIZEERR.
        dev->digest_owner = digest->handle();
        *phHash = digest->handle();
        return SAR_OK;
    });
}

// One-shot digest of pbData, which ends the handle's context. A null pbHashData returns only the
// length and skips the owner check. Otherwise the data goes as one Digest command when it is
// shorter than a chunk. Example with a chunk of 1024: 1000 bytes go as a single command, while
// 3000 go as pieces of 1024, 1024 and 952 followed by a final command without data.
uint32_t SKF_Digest(HANDLE hHash, const uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbHashData,
                    uint32_t* pulHashLen) {
    return gm_locked_call([&]() -> uint32_t {
        digest_call d;
        if (const gm_digest_ref ref = gm_find_digest(hHash); ref.digest == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
        if (pbHashData == nullptr) {
            *pulHashLen = gm_digest_length(gm_find_digest(hHash).digest->alg_id);
            return SAR_OK;
        }
        if (const uint32_t rv = digest_call_for(hHash, d); rv != SAR_OK) return rv;
        const uint32_t length = gm_digest_length(d.digest->alg_id);
        if (const uint32_t rv = gm_size_query(length, pbHashData, pulHashLen); rv != SAR_OK)
            return rv;
        if (ulDataLen != 0 && pbData == nullptr) return SAR_INVALIDPARAMERR;
        const device_id device = d.dev->device;
        const uint32_t chunk = digest_chunk(d.dev);
        // The card's context ends with this call, whatever its outcome.
        d.dev->digest_owner = 0;
        std::array<uint8_t, digest_reply_space> reply{};
        uint32_t reply_length = reply.size();
        cmd_result rc;
        if (ulDataLen == 0) {
            rc = cmd_digest_final(device, nullptr, 0, reply.data(), &reply_length);
        } else if (ulDataLen < chunk) {
            rc = cmd_digest(device, pbData, ulDataLen, reply.data(), &reply_length);
        } else {
            // Updates of the chunk size while more remain, the rest, then the
            // final command without data.
            if (const uint32_t rv = digest_pieces(device, pbData, ulDataLen, chunk); rv != SAR_OK)
                return rv;
            rc = cmd_digest_final(device, nullptr, 0, reply.data(), &reply_length);
        }
        if (rc != cmd_ok) return gm_wrapper_error(rc);
        // A reply of the wrong length is refused rather than handed out; an id whose length is 0
        // is not checked.
        if (length != 0 && reply_length != length) return SAR_FAIL;
        return gm_copy_out(reply.data(), reply_length, pbHashData, pulHashLen);
    });
}

uint32_t SKF_DigestUpdate(HANDLE hHash, const uint8_t* pbData, uint32_t ulDataLen) {
    return gm_locked_call([&]() -> uint32_t {
        digest_call d;
        if (const uint32_t rv = digest_call_for(hHash, d); rv != SAR_OK) return rv;
        if (ulDataLen != 0 && pbData == nullptr) return SAR_INVALIDPARAMERR;
        // The data goes in pieces of the chunk size; the card keeps the running state, and the
        // handle keeps its ownership.
        return digest_pieces(d.dev->device, pbData, ulDataLen, digest_chunk(d.dev));
    });
}

// Ends the digest and hands out its value. The handle, pulHashLen, ownership and size checks all
// come before ownership is given up, so a size query or too small a buffer leaves the context
// usable.
uint32_t SKF_DigestFinal(HANDLE hHash, uint8_t* pHashData, uint32_t* pulHashLen) {
    return gm_locked_call([&]() -> uint32_t {
        if (const gm_digest_ref ref = gm_find_digest(hHash); ref.digest == nullptr)
            return SAR_INVALIDHANDLEERR;
        if (pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
        digest_call d;
        if (const uint32_t rv = digest_call_for(hHash, d); rv != SAR_OK) return rv;
        const uint32_t length = gm_digest_length(d.digest->alg_id);
        if (const uint32_t rv = gm_size_query(length, pHashData, pulHashLen);
            rv != SAR_OK || pHashData == nullptr)
            return rv;
        d.dev->digest_owner = 0;
        std::array<uint8_t, digest_reply_space> reply{};
        uint32_t reply_length = reply.size();
        if (const cmd_result rc =
                cmd_digest_final(d.dev->device, nullptr, 0, reply.data(), &reply_length);
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        if (length != 0 && reply_length != length) return SAR_FAIL;
        return gm_copy_out(reply.data(), reply_length, pHashData, pulHashLen);
    });
}

// ---- Padding helpers ----

uint32_t pad_length(uint32_t block, uint32_t n) {
    if (block == 0) return 0;
    // A whole block of padding is added when n is aligned: with a block of 16, n = 32 gives 16.
    // Block 0 gives 0, so there is no division by zero.
    return block - n % block;
}

int strip_padding(uint32_t block, const uint8_t* data, uint32_t n, uint32_t* out_length) {
    // Returns 1 when the shape is wrong: an empty input, a length that is not a multiple of the
    // block, or a null pointer.
    if (block == 0 || n == 0 || n % block != 0 || data == nullptr) return 1;
    const uint8_t v = data[n - 1];
    // PKCS#5: a padding byte is 1..block; 0 is no padding at all.
    if (v == 0 || v > block) return 2;
    // Every one of the last v bytes must equal v. Example: with a block of 16 and n = 32, a text
    // ending in four bytes of 4 gives *out_length = 28.
    for (uint32_t i = 0; i < v; ++i)
        if (data[n - 1 - i] != v) return 2;
    if (out_length != nullptr) *out_length = n - v;
    return 0;
}
