/*
 * Builds one command APDU, turns it into its ISO 7816-4 byte form and, after the exchange, keeps
 * the card's reply body and status word in the same object. A builder sets the header in the
 * constructor, then data and Le. serialised_length, validate and serialise each call resolve_case
 * first, so an automatic case becomes short or extended from the current Lc and Le before any size
 * or check, and a size query followed by serialising agrees on the case. Data and reply are wiped
 * before they are replaced.
 */
#include "apdu_command.h"

#include <cstring>

#include "byte_order.h"

apdu_command::apdu_command(int32_t case_type, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                           const char* name)
    : case_type_(case_type), cla_(cla), ins_(ins), p1_(p1), p2_(p2) {
    // name_ starts zero-filled and at most 63 bytes are copied, so the stored name always ends
    // with a zero byte; a longer name is cut.
    if (name) std::memcpy(name_, name, strnlen(name, sizeof(name_) - 1));
}

int apdu_command::set_data(const uint8_t* bytes, int32_t length) {
    if (length < 0 || (length > 0 && !bytes)) return apdu_err_invalid;
    // The old data is wiped before assign, so a previous PIN or key does not outlive its
    // replacement.
    wipe_contents(data_);
    data_.assign(bytes, bytes + length);
    // Lc always follows the stored length; length 0 clears the data and gives Lc 0.
    lc_ = length;
    return apdu_ok;
}

int apdu_command::set_data(std::span<const uint8_t> bytes) {
    // A span longer than INT32_MAX cannot fit the int32_t Lc, so it is refused rather than
    // truncated.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return apdu_err_invalid;
    return set_data(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// An automatic case becomes extended when either length needs it. Looking at
// Le alone would resolve a command with more than 255 data bytes to a short
// case that validation then refuses.
void apdu_command::resolve_case() {
    if (case_type_ != apdu_case_2_auto && case_type_ != apdu_case_3_auto &&
        case_type_ != apdu_case_4_auto)
        return;
    const bool extended = le_ > apdu_short_le_max || lc_ > apdu_short_lc_max;
    // The 0x20 bit is dropped and the case keeps its low nibble: 0x24 with Lc 300 becomes 0x14,
    // while 0x24 with Lc 10 and Le 256 becomes 0x04.
    case_type_ = (extended ? 0x10 : 0) | (case_type_ & 0x0F);
}

int32_t apdu_command::serialised_length() {
    resolve_case();
    if (lc_ < 0 || lc_ > apdu_ext_lc_max + 1) return 0; // no sensible size; validation refuses it
    switch (case_type_) {
    case apdu_case_1:
        return 4;
    case apdu_case_2:
        return 5;
    case apdu_case_3:
        return 5 + lc_;
    case apdu_case_4:
        return 6 + lc_; // ISO 7816-4 short case 4 carries its Le byte
    case apdu_case_2_ext:
        return 7;
    case apdu_case_3_ext:
        return 7 + lc_;
    case apdu_case_4_ext:
        // Header 4, the 0x00 marker, two Lc bytes, the data and two Le bytes: Lc 300 gives 309.
        return 9 + lc_;
    default:
        return 0;
    }
}

int apdu_command::validate() {
    resolve_case();
    if (lc_ < 0 || le_ < 0) return apdu_err_invalid;
    // Anything above the low nibble must be exactly 0x1X; an unresolved 0x21 or any higher bit is
    // refused.
    if (case_type_ > 0x0F) {
        if (!(case_type_ & 0x10) || (case_type_ & ~0x1F)) return apdu_err_invalid;
        if (le_ > apdu_ext_le_max || lc_ > apdu_ext_lc_max) return apdu_err_invalid;
    } else if (case_type_ != apdu_case_1) {
        // Case 1 skips the short limits because its own check below demands Lc and Le of 0.
        if (le_ > apdu_short_le_max || lc_ > apdu_short_lc_max) return apdu_err_invalid;
    }
    const bool has_data = !data_.empty();
    switch (case_type_ & 0x0F) {
    case 1:
        if (has_data || lc_ != 0 || le_ != 0) return apdu_err_invalid;
        break;
    case 2:
        if (has_data || lc_ != 0) return apdu_err_invalid;
        break;
    case 3:
        // set_data keeps data_ and Lc in step, so a mismatch means Lc was not set through it.
        if (!has_data || lc_ == 0 || le_ != 0 || data_.size() != static_cast<size_t>(lc_))
            return apdu_err_invalid;
        break;
    case 4:
        if (!has_data || lc_ == 0 || data_.size() != static_cast<size_t>(lc_))
            return apdu_err_invalid;
        break;
    default:
        return apdu_err_invalid;
    }
    return apdu_ok;
}

int apdu_command::serialise(uint8_t* buffer, int32_t* length) {
    if (!length) return apdu_err_invalid;
    if (!buffer) {
        *length = serialised_length();
        return apdu_ok;
    }
    // Only this path validates; the null-buffer size query above may report a length for a command
    // that fails here.
    if (validate() != apdu_ok) return apdu_err_invalid;
    const int32_t needed = serialised_length();
    if (needed <= 0) return apdu_err_no_data;
    if (*length < needed) return apdu_err_buffer_small;

    uint8_t* out = buffer;
    *out++ = cla_;
    *out++ = ins_;
    *out++ = p1_;
    *out++ = p2_;
    const bool extended = (case_type_ & 0x10) != 0;
    const int kind = case_type_ & 0x0F;
    if (extended) {
        *out++ = 0x00;
        // In extended form Lc follows the single 0x00 marker as two big-endian bytes; case 2
        // writes only the marker and Le.
        if (kind != 2) {
            put_be16(static_cast<uint32_t>(lc_), out);
            out += 2;
            std::memcpy(out, data_.data(), data_.size());
            out += data_.size();
        }
        if (kind != 3) {
            // 0x10000 (and 0) is written 00 00: "up to 65536 bytes".
            put_be16(static_cast<uint32_t>(le_) & 0xFFFF, out);
            out += 2;
        }
    } else if (kind != 1) {
        if (kind != 2) {
            *out++ = static_cast<uint8_t>(lc_);
            std::memcpy(out, data_.data(), data_.size());
            out += data_.size();
        }
        if (kind != 3) *out++ = static_cast<uint8_t>(le_); // 256 is written 00
    }
    *length = static_cast<int32_t>(out - buffer);
    return apdu_ok;
}

std::vector<uint8_t> apdu_command::to_bytes() {
    // The size query fixes the case, and serialise then validates; any failure gives an empty
    // vector.
    std::vector<uint8_t> bytes(static_cast<size_t>(serialised_length()));
    int32_t length = static_cast<int32_t>(bytes.size());
    if (bytes.empty() || serialise(bytes.data(), &length) != apdu_ok) return {};
    bytes.resize(static_cast<size_t>(length));
    return bytes;
}

int apdu_command::parse_reply(const uint8_t* bytes, int32_t length) {
    if (!bytes || length < 2) return apdu_err_no_data;
    // A 3-byte reply 01 90 00 gives SW1 0x90, SW2 0x00 and a one-byte body.
    sw1_ = bytes[length - 2];
    sw2_ = bytes[length - 1];
    wipe_contents(reply_);
    reply_.assign(bytes, bytes + (length - 2));
    return apdu_ok;
}

int apdu_command::parse_reply(std::span<const uint8_t> bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return apdu_err_invalid;
    return parse_reply(bytes.data(), static_cast<int32_t>(bytes.size()));
}

const uint8_t* apdu_command::reply(int32_t* length) const {
    if (length) *length = static_cast<int32_t>(reply_.size());
    return reply_.empty() ? nullptr : reply_.data();
}

std::unique_ptr<apdu_command> apdu_command::clone_header() const {
    // Lc, Le, data, time-out and reply are not carried over; name_ is always zero-terminated, so
    // it passes as a C string.
    return std::make_unique<apdu_command>(case_type_, cla_, ins_, p1_, p2_, name_);
}

std::unique_ptr<apdu_command> apdu_command::clone_with_data(std::span<const uint8_t> bytes) const {
    auto clone = clone_header();
    // set_data only fails for a span over INT32_MAX; the half-built clone is then freed and null
    // returned.
    if (clone->set_data(bytes) != apdu_ok) return nullptr;
    return clone;
}
