// Device-API results as PKCS#11 return values: each translated code per use,
// and codes a use does not translate passed through unchanged.
#include <gtest/gtest.h>

#include <string>

#include "gm_app_pin.h"
#include "gm_fingerprint.h"
#include "gm_symmetric.h"
#include "gm_types.h"
#include "pkcs11_device_rv.h"

namespace {

// One row of the table: a device-API code, the use it came from, the PIN tries left and the return
// value the translation must give.
struct rv_case {
    const char* name;
    // Holds named SAR_ codes as well as raw numeric codes, so a row can check that a code no use
    // maps still comes out as expected.
    uint32_t sar;
    sar_use use;
    // Only some rows depend on it: SAR_PIN_INCORRECT under pin or pin_set gives CKR_PIN_INCORRECT
    // with 2 or 3 tries left but CKR_PIN_LOCKED with 0, while under pin_response 0 tries still
    // gives CKR_PIN_INCORRECT.
    uint32_t retries;
    // Where a use does not translate a code, this is the input code itself, e.g. SAR_FAIL under
    // digest expects SAR_FAIL and 0x6A82 under general expects 0x6A82.
    CK_RV expected;
};

// Holds no state; gtest runs each row of rv_cases as a separate test, so one failing row does not
// stop the others.
class device_rv : public ::testing::TestWithParam<rv_case> {};

TEST_P(device_rv, translates) {
    const rv_case& c = GetParam();
    // Checks only the value ckr_from_sar returns for the row's three inputs.
    EXPECT_EQ(ckr_from_sar(c.sar, c.use, c.retries), c.expected);
}

// The same code maps differently per use, which is why every row names its use: SAR_INDATALENERR
// gives CKR_DATA_LEN_RANGE for encrypt, CKR_ENCRYPTED_DATA_LEN_RANGE for decrypt and
// CKR_PIN_INCORRECT for pin_set or pin_response, and SAR_INDATAERR gives
// CKR_ENCRYPTED_DATA_INVALID for decrypt but passes through for encrypt.
const rv_case rv_cases[] = {
    {"ok_is_ok_for_every_use", SAR_OK, sar_use::pin, 0, CKR_OK},
    {"general_passes_through", SAR_FILE_NOT_EXIST, sar_use::general, 1, SAR_FILE_NOT_EXIST},
    {"general_passes_a_card_word_through", 0x6A82, sar_use::general, 1, 0x6A82},
    {"pin_incorrect", SAR_PIN_INCORRECT, sar_use::pin, 2, CKR_PIN_INCORRECT},
    {"pin_incorrect_no_try_left", SAR_PIN_INCORRECT, sar_use::pin, 0, CKR_PIN_LOCKED},
    {"pin_locked", SAR_PIN_LOCKED, sar_use::pin, 1, CKR_PIN_LOCKED},
    {"pin_len_range", SAR_PIN_LEN_RANGE, sar_use::pin, 1, CKR_PIN_LEN_RANGE},
    {"pin_device_removed", SAR_DEVICE_REMOVED, sar_use::pin, 1, CKR_DEVICE_REMOVED},
    {"pin_transport_failure_is_device_error", 0x8003, sar_use::pin, 1, CKR_DEVICE_ERROR},
    // A login: a card word other than a PIN verdict is no verdict.
    {"pin_other_card_refusal_is_device_error", SAR_INVALIDPARAMERR, sar_use::pin, 1,
     CKR_DEVICE_ERROR},
    // A PIN set under another PIN (a change, an unblock under the SO PIN):
    // every refusal of the card is a PIN verdict.
    {"unblock_wrong_so_pin", SAR_PIN_INCORRECT, sar_use::pin_set, 3, CKR_PIN_INCORRECT},
    {"unblock_so_pin_no_try_left", SAR_PIN_INCORRECT, sar_use::pin_set, 0, CKR_PIN_LOCKED},
    {"unblock_so_pin_locked", SAR_PIN_LOCKED, sar_use::pin_set, 0, CKR_PIN_LOCKED},
    {"unblock_pin_len_range", SAR_PIN_LEN_RANGE, sar_use::pin_set, 0, CKR_PIN_LEN_RANGE},
    {"unblock_new_pin_refused_6a80", SAR_INVALIDPARAMERR, sar_use::pin_set, 0, CKR_PIN_INCORRECT},
    {"unblock_wrong_length_6700", SAR_INDATALENERR, sar_use::pin_set, 0, CKR_PIN_INCORRECT},
    {"unblock_unmapped_card_word", 0x6985, sar_use::pin_set, 0, CKR_PIN_INCORRECT},
    {"unblock_device_removed", SAR_DEVICE_REMOVED, sar_use::pin_set, 1, CKR_DEVICE_REMOVED},
    {"unblock_transport_first", 0x8001, sar_use::pin_set, 1, CKR_DEVICE_ERROR},
    {"unblock_no_status_word", 0x8004, sar_use::pin_set, 1, CKR_DEVICE_ERROR},
    {"unblock_transport_last", 0x8005, sar_use::pin_set, 1, CKR_DEVICE_ERROR},
    {"unblock_unusable_reply", SAR_FAIL, sar_use::pin_set, 1, CKR_DEVICE_ERROR},
    {"unblock_library_memory", SAR_MEMORYERR, sar_use::pin_set, 1, CKR_DEVICE_ERROR},
    {"unblock_library_handle", SAR_INVALIDHANDLEERR, sar_use::pin_set, 1, CKR_DEVICE_ERROR},
    // An unblock response: every refusal of the card is a wrong PIN.
    {"response_locked_is_wrong_pin", SAR_PIN_LOCKED, sar_use::pin_response, 1, CKR_PIN_INCORRECT},
    {"response_no_try_left_is_wrong_pin", SAR_PIN_INCORRECT, sar_use::pin_response, 0,
     CKR_PIN_INCORRECT},
    {"response_wrong_length_6700", SAR_INDATALENERR, sar_use::pin_response, 1, CKR_PIN_INCORRECT},
    {"response_refused_6a80", SAR_INVALIDPARAMERR, sar_use::pin_response, 1, CKR_PIN_INCORRECT},
    {"response_unmapped_card_word", 0x6F00, sar_use::pin_response, 1, CKR_PIN_INCORRECT},
    {"response_pin_len_range", SAR_PIN_LEN_RANGE, sar_use::pin_response, 1, CKR_PIN_LEN_RANGE},
    {"response_device_removed", SAR_DEVICE_REMOVED, sar_use::pin_response, 1, CKR_DEVICE_REMOVED},
    {"response_transport_failure", 0x8003, sar_use::pin_response, 1, CKR_DEVICE_ERROR},
    {"response_other_is_device_error", SAR_FAIL, sar_use::pin_response, 1, CKR_DEVICE_ERROR},
    {"finger_start_timeout", SAR_TIMEOUTERR, sar_use::finger_start, 1, CKR_FUNCTION_CANCELED},
    {"finger_start_other", SAR_FAIL, sar_use::finger_start, 1, CKR_CANCEL},
    {"digest_buffer_too_small", SAR_BUFFER_TOO_SMALL, sar_use::digest, 1, CKR_BUFFER_TOO_SMALL},
    {"digest_passes_through", SAR_FAIL, sar_use::digest, 1, SAR_FAIL},
    {"verify_hash_not_equal", SAR_HASHNOTEQUALERR, sar_use::verify, 1, CKR_SIGNATURE_INVALID},
    {"verify_passes_through", SAR_KEYNOTFOUNTERR, sar_use::verify, 1, SAR_KEYNOTFOUNTERR},
    {"cipher_init_bad_parameter", SAR_INVALIDPARAMERR, sar_use::cipher_init, 1,
     CKR_MECHANISM_PARAM_INVALID},
    {"encrypt_length", SAR_INDATALENERR, sar_use::encrypt, 1, CKR_DATA_LEN_RANGE},
    {"decrypt_length", SAR_INDATALENERR, sar_use::decrypt, 1, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"decrypt_bad_padding", SAR_INDATAERR, sar_use::decrypt, 1, CKR_ENCRYPTED_DATA_INVALID},
    {"encrypt_bad_data_passes_through", SAR_INDATAERR, sar_use::encrypt, 1, SAR_INDATAERR},
    {"cipher_not_initialised", SAR_NOTINITIALIZEERR, sar_use::decrypt, 1,
     CKR_OPERATION_NOT_INITIALIZED},
    {"store_not_logged_in", SAR_USER_NOT_LOGGED_IN, sar_use::store, 1, CKR_USER_NOT_LOGGED_IN},
    {"store_passes_through", SAR_NO_ROOM, sar_use::store, 1, SAR_NO_ROOM},
};

// Each row's name becomes its test name, so gtest needs the names unique and made only of letters,
// digits and underscores; a repeated or hyphenated name in a new row breaks the suite's
// registration.
INSTANTIATE_TEST_SUITE_P(sar, device_rv, ::testing::ValuesIn(rv_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
