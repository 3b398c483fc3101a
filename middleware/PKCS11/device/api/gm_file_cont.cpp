// Device API: files, containers and certificates.
#include "gm_file_cont.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "cmd_app_file.h"
#include "gm_frame.h"
#include "gm_handles.h"
#include "transport.h"

namespace {

// Name lists are read into a bounded work buffer: a list that would not fit
// is refused (SAR_FAIL), never appended past the end.
constexpr uint32_t list_work_max = 8192;
// The 44 bytes are the file record built by SKF_CreateFile: 32 for the name, then 4 each for the
// size, the read rights and the write rights.
constexpr size_t file_record_size = 44;
// gm_set_file_info appends exactly this many bytes from pbInfo after the file name, so the
// caller's buffer must hold at least 8 readable bytes.
constexpr size_t file_info_size = 8;
// The 2-byte offset and length fields of ReadFile and WriteFile reach this far.
constexpr uint32_t file_offset_end = 0xFFFF;

// Scanning stops at limit + 1, so a result above limit means the text is too long without walking
// the whole string; a null pointer counts as length 0.
size_t bounded_length(const char* text, size_t limit) {
    return text ? strnlen(text, limit + 1) : 0;
}

// Only these five values pass; SKF_CreateFile refuses any other read or write right with
// SAR_INVALIDPARAMERR.
bool accepted_right(uint32_t right) {
    return right == 0x00 || right == 0x01 || right == 0x10 || right == 0x11 || right == 0xFF;
}

// File names: null or empty SAR_INVALIDPARAMERR, longer than 32 bytes
// SAR_NAMELENERR (the card's file records hold 32).
uint32_t check_file_name(const char* name) {
    // Emptiness is checked first, so an empty name gives SAR_INVALIDPARAMERR and never
    // SAR_NAMELENERR.
    if (name == nullptr || name[0] == '\0') return SAR_INVALIDPARAMERR;
    if (bounded_length(name, gm_file_name_max) > gm_file_name_max) return SAR_NAMELENERR;
    return SAR_OK;
}

// Container names: 1 to 39 bytes.
bool container_name_ok(const char* name) {
    return name != nullptr && name[0] != '\0' &&
           bounded_length(name, gm_container_name_max) <= gm_container_name_max;
}

// Every card command here takes a 16-bit application id, so only the low 16 bits of app_id reach
// the card.
uint16_t app16(const gm_sc_app* app) {
    return static_cast<uint16_t>(app->app_id);
}

// A continued read that overran its bound (cmd_bad_length) or never ended
// (still 6A9E) is a failure of its own kind, not the card's last word.
uint32_t continued_read_error(const cmd_result& wrapper_result) {
    // Either case returns SAR_FAIL; any other non-ok result goes through gm_wrapper_error like a
    // single-command failure.
    if (wrapper_result == cmd_bad_length || wrapper_result.status_word == sw_more_data)
        return SAR_FAIL;
    return gm_wrapper_error(wrapper_result);
}

// The piece size for every multi-command read and write is dev->chunk_size held inside
// [chunk_size_min, chunk_size_max]; a configured value outside that range is pulled to the nearer
// bound.
uint32_t chunk_of(const gm_sc_dev* dev) {
    return std::clamp(dev->chunk_size, chunk_size_min, chunk_size_max);
}

using list_reader = cmd_result (*)(device_id, uint16_t, uint8_t*, uint32_t*);

// Shared by SKF_EnumFiles and SKF_EnumContainer: under the lock it resolves the application, has
// the given reader fill the whole list into an 8192-byte work buffer, then hands the bytes to
// gm_copy_out, which fills list and size.
uint32_t enum_names(HAPPLICATION hApplication, list_reader read, char* list, uint32_t* size) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        // The handle is checked before size, so a bad handle reports SAR_INVALIDHANDLEERR even
        // when size is null.
        if (size == nullptr) return SAR_INVALIDPARAMERR;
        std::vector<uint8_t> work(list_work_max);
        // length goes in as the work buffer's capacity and comes back as the number of list bytes
        // the reader produced.
        uint32_t length = list_work_max;
        if (const cmd_result rc = read(ref.dev->device, app16(ref.app), work.data(), &length);
            rc != cmd_ok)
            return continued_read_error(rc);
        return gm_copy_out(work.data(), length, list, size);
    });
}

// Called only from inside gm_locked_call lambdas. The card supplies type, key sizes and
// certificate flags; the name and owning application handle come from the local container record.
uint32_t container_info_locked(const gm_cont_ref& ref, gm_container_info& info) {
    if (const cmd_result rc = cmd_get_container_info(
            ref.dev->device, static_cast<uint16_t>(ref.cont->app_id), ref.cont->name.c_str(),
            &info.type, &info.sign_key_bits, &info.exch_key_bits, &info.sign_cert, &info.exch_cert);
        rc != cmd_ok)
        return gm_wrapper_error(rc);
    info.name = ref.cont->name;
    info.application = ref.app->handle();
    return SAR_OK;
}

// Any nonzero flag selects the signature certificate, so 1, -1 and 2 all mean signature.
uint8_t certificate_kind(int32_t sign_flag) {
    return sign_flag ? cert_kind_signature : cert_kind_exchange;
}

} // namespace

// ---- Files ----

uint32_t SKF_CreateFile(HAPPLICATION hApplication, const char* szFileName, uint32_t ulFileSize,
                        uint32_t ulReadRights, uint32_t ulWriteRights) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (const uint32_t rv = check_file_name(szFileName); rv != SAR_OK) return rv;
        // The size must be strictly below gm_file_size_limit; a size equal to the limit is
        // refused.
        if (ulFileSize >= gm_file_size_limit) return SAR_INDATALENERR;
        // Both rights go through the same check, so a bad value in either one gives
        // SAR_INVALIDPARAMERR before anything is sent to the card.
        if (!accepted_right(ulReadRights) || !accepted_right(ulWriteRights))
            return SAR_INVALIDPARAMERR;
        // The card's file record: name 32, size (BE), read and write rights
        // as GM/T 0016 stores them (LE).
        std::array<uint8_t, file_record_size> record{};
        // check_file_name has capped the name at 32 bytes, so it fits the name field; shorter
        // names stay zero-padded from record{}, and a 32-byte name fills the field with no
        // terminator.
        std::memcpy(record.data(), szFileName, strlen(szFileName));
        // Bytes 32 to 35 hold the size big-endian, so a size of 0x100 is stored as 00 00 01 00,
        // while the rights at 36 and 40 are little-endian.
        put_be32(ulFileSize, record.data() + 32);
        put_le32(ulReadRights, record.data() + 36);
        put_le32(ulWriteRights, record.data() + 40);
        return gm_wrapper_error(cmd_create_file(ref.dev->device, app16(ref.app), record.data(),
                                                static_cast<uint32_t>(record.size())));
    });
}

uint32_t SKF_DeleteFile(HAPPLICATION hApplication, const char* szFileName) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (const uint32_t rv = check_file_name(szFileName); rv != SAR_OK) return rv;
        // The name is sent as given; the card decides whether the file exists.
        return gm_wrapper_error(cmd_delete_file(ref.dev->device, app16(ref.app), szFileName));
    });
}

uint32_t SKF_EnumFiles(HAPPLICATION hApplication, char* szFileList, uint32_t* pulSize) {
    return enum_names(hApplication, cmd_enum_files_all, szFileList, pulSize);
}

uint32_t SKF_GetFileInfo(HAPPLICATION hApplication, const char* szFileName,
                         FILEATTRIBUTE* pFileInfo) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        // Unlike the other file calls, an over-long name is reported here as SAR_INVALIDPARAMERR
        // rather than SAR_NAMELENERR.
        if (check_file_name(szFileName) != SAR_OK) return SAR_INVALIDPARAMERR;
        uint32_t size = 0, read_rights = 0, write_rights = 0;
        if (const cmd_result rc = cmd_get_file_info(ref.dev->device, app16(ref.app), szFileName,
                                                    &size, &read_rights, &write_rights);
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        // With a null pFileInfo the card is still asked, so the call serves as an existence check
        // that returns SAR_OK or the card's error.
        if (pFileInfo != nullptr) {
            FILEATTRIBUTE info{};
            // info starts zero-filled, so up to 32 name bytes are copied and the rest of FileName
            // stays zero.
            std::memcpy(info.FileName, szFileName, strlen(szFileName));
            info.FileSize = size;
            info.ReadRights = read_rights;
            info.WriteRights = write_rights;
            *pFileInfo = info;
        }
        return SAR_OK;
    });
}

uint32_t SKF_ReadFile(HAPPLICATION hApplication, const char* szFileName, uint32_t ulOffset,
                      uint32_t ulSize, uint8_t* pbOutData, uint32_t* pulOutLen) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (const uint32_t rv = check_file_name(szFileName); rv != SAR_OK) return rv;
        if (pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
        // This check comes before the card is asked, so even a size query with a null pbOutData
        // needs *pulOutLen to be at least ulSize.
        if (*pulOutLen < ulSize) {
            *pulOutLen = ulSize;
            return SAR_BUFFER_TOO_SMALL;
        }
        *pulOutLen = ulSize;
        const device_id device = ref.dev->device;
        uint32_t file_size = 0, read_rights = 0;
        if (const cmd_result rc = cmd_get_file_info(device, app16(ref.app), szFileName, &file_size,
                                                    &read_rights, nullptr);
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        // A null output buffer turns the call into a size query: *pulOutLen becomes the file's
        // full size, whatever ulOffset and ulSize are.
        if (pbOutData == nullptr) {
            *pulOutLen = file_size;
            return SAR_OK;
        }
        // The library's own check, whatever the card would allow.
        if ((read_rights == SECURE_USER_ACCOUNT && !ref.app->user_logged_in) ||
            (read_rights == SECURE_ADM_ACCOUNT && !ref.app->so_logged_in))
            return SAR_USER_NOT_LOGGED_IN;

        // No file reaches past the 2-byte offset field: a request beyond it
        // is cut there rather than wrapped to the start of the file.
        if (ulOffset > file_offset_end) return SAR_INDATALENERR;
        // The request is cut at the 2-byte limit: offset 0xFF00 with ulSize 0x200 gives wanted =
        // 0xFFFF - 0xFF00 = 0xFF bytes.
        const uint32_t wanted = std::min(ulSize, file_offset_end - ulOffset);
        const uint32_t chunk = chunk_of(ref.dev);
        uint32_t done = 0;
        bool last_full = true;
        // Full chunks are read while at least one chunk remains. With a chunk of 240 and wanted
        // 500, two reads bring 480 bytes and the tail step reads the last 20.
        while (wanted - done >= chunk) {
            uint32_t got = chunk;
            if (const cmd_result rc = cmd_read_file(device, app16(ref.app), szFileName,
                                                    ulOffset + done, &got, pbOutData + done);
                rc != cmd_ok)
                return gm_wrapper_error(rc);
            done += got;
            // A short reply means the card reached the end of the file, so the tail read is
            // skipped and done holds what was really read.
            if (got < chunk) {
                last_full = false; // the file ended
                break;
            }
        }
        // The tail covers the remainder smaller than one chunk; got comes back as the bytes
        // actually read, which may be fewer again.
        if (last_full && done < wanted) {
            uint32_t got = wanted - done;
            if (const cmd_result rc = cmd_read_file(device, app16(ref.app), szFileName,
                                                    ulOffset + done, &got, pbOutData + done);
                rc != cmd_ok)
                return gm_wrapper_error(rc);
            done += got;
        }
        *pulOutLen = done;
        return SAR_OK;
    });
}

// Sends exactly one read command of at most one chunk. A buffer and a nonzero size are required,
// and a range past the 2-byte limit is refused rather than cut as in SKF_ReadFile.
uint32_t gm_read_file_piece(HAPPLICATION hApplication, const char* szFileName, uint32_t ulOffset,
                            uint32_t ulSize, uint8_t* pbOutData, uint32_t* pulOutLen) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (const uint32_t rv = check_file_name(szFileName); rv != SAR_OK) return rv;
        if (pulOutLen == nullptr || pbOutData == nullptr || ulSize == 0) return SAR_INVALIDPARAMERR;
        if (*pulOutLen < ulSize) {
            *pulOutLen = ulSize;
            return SAR_BUFFER_TOO_SMALL;
        }
        // The limit test is written as a subtraction so offset plus size cannot wrap: offset
        // 0xFFF0 with size 0x20 fails because 0x20 > 0xF.
        if (ulSize > chunk_of(ref.dev) || ulOffset > file_offset_end ||
            ulSize > file_offset_end - ulOffset)
            return SAR_INDATALENERR;
        uint32_t got = ulSize;
        if (const cmd_result rc = cmd_read_file(ref.dev->device, app16(ref.app), szFileName,
                                                ulOffset, &got, pbOutData);
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        *pulOutLen = got;
        return SAR_OK;
    });
}

uint32_t SKF_WriteFile(HAPPLICATION hApplication, const char* szFileName, uint32_t ulOffset,
                       const uint8_t* pbData, uint32_t ulSize) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (const uint32_t rv = check_file_name(szFileName); rv != SAR_OK) return rv;
        // A zero-length write succeeds before pbData is checked, so a null pointer is accepted
        // when ulSize is 0.
        if (ulSize == 0) return SAR_OK;
        if (pbData == nullptr) return SAR_INVALIDPARAMERR;
        // Checked before the first piece: a write that cannot end within the
        // 2-byte offset field would otherwise stop half-way with the first
        // pieces already on the card.
        if (ulOffset > file_offset_end || ulSize > file_offset_end - ulOffset)
            return SAR_INDATALENERR;
        const uint32_t chunk = chunk_of(ref.dev);
        // One command is refused whole by the card when it does not fit. A
        // write of several pieces would have its first pieces on the card
        // before the card refuses one: the file's size is asked first, and
        // a write past its end is refused before anything is written.
        if (ulSize > chunk) {
            uint32_t file_size = 0;
            if (const cmd_result rc = cmd_get_file_info(ref.dev->device, app16(ref.app), szFileName,
                                                        &file_size, nullptr, nullptr);
                rc != cmd_ok)
                return gm_wrapper_error(rc);
            // The sum is taken in 64 bits so a large offset plus size cannot wrap below file_size.
            // A write that fits in one chunk skips this query and relies on the card refusing the
            // whole command.
            if (uint64_t{ulOffset} + ulSize > file_size) return SAR_NO_ROOM;
        }
        uint32_t done = 0;
        // Pieces go out in order at rising offsets. With 600 bytes and a chunk of 240 they are
        // 240, 240 and 120; if a later piece fails, the earlier ones remain written and the card's
        // error is returned.
        while (ulSize - done > 0) {
            const uint32_t piece = std::min(chunk, ulSize - done);
            if (const cmd_result rc = cmd_write_file(ref.dev->device, app16(ref.app), szFileName,
                                                     ulOffset + done, pbData + done, piece);
                rc != cmd_ok)
                return gm_wrapper_error(rc);
            done += piece;
        }
        return SAR_OK;
    });
}

uint32_t gm_set_file_info(HAPPLICATION hApplication, const char* szFileName,
                          const uint8_t* pbInfo) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (check_file_name(szFileName) != SAR_OK || pbInfo == nullptr) return SAR_INVALIDPARAMERR;
        // The record is the name bytes without a terminator, followed by the 8 info bytes, so its
        // length is strlen(name) + 8.
        std::vector<uint8_t> record(szFileName, szFileName + strlen(szFileName));
        record.insert(record.end(), pbInfo, pbInfo + file_info_size);
        return gm_wrapper_error(cmd_set_file_info(ref.dev->device, app16(ref.app), record.data(),
                                                  static_cast<uint32_t>(record.size())));
    });
}

// Reports the clamped chunk size, which is also the largest ulSize that gm_read_file_piece
// accepts.
uint32_t gm_file_write_piece(HAPPLICATION hApplication, uint32_t* pulPiece) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (pulPiece == nullptr) return SAR_INVALIDPARAMERR;
        *pulPiece = chunk_of(ref.dev);
        return SAR_OK;
    });
}

// ---- Containers ----

uint32_t SKF_CreateContainer(HAPPLICATION hApplication, const char* szContainerName,
                             HCONTAINER* phContainer) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (!container_name_ok(szContainerName) || phContainer == nullptr)
            return SAR_INVALIDPARAMERR;
        // Creating a container needs the local user-login flag on the application;
        // SKF_OpenContainer asks for no login.
        if (!ref.app->user_logged_in) return SAR_USER_NOT_LOGGED_IN;
        uint16_t id = 0;
        if (const cmd_result rc =
                cmd_create_container(ref.dev->device, app16(ref.app), szContainerName, &id);
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        // The card's container id and the name are kept in a local record, and that record
        // supplies the handle returned to the caller.
        gm_sc_cont* cont = ref.app->add_container(id, szContainerName);
        if (cont == nullptr) return SAR_MEMORYERR;
        *phContainer = cont->handle();
        return SAR_OK;
    });
}

uint32_t SKF_DeleteContainer(HAPPLICATION hApplication, const char* szContainerName) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (!container_name_ok(szContainerName)) return SAR_INVALIDPARAMERR;
        if (!ref.app->user_logged_in) return SAR_USER_NOT_LOGGED_IN;
        // The card is asked first; local records are dropped only after it agrees, so a refused
        // delete leaves every open handle untouched.
        if (const cmd_result rc =
                cmd_delete_container(ref.dev->device, app16(ref.app), szContainerName);
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        (void)ref.app->remove_containers_named(szContainerName);
        return SAR_OK;
    });
}

uint32_t SKF_OpenContainer(HAPPLICATION hApplication, const char* szContainerName,
                           HCONTAINER* phContainer) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_app_ref ref = gm_find_app(hApplication);
        if (ref.app == nullptr) return SAR_INVALIDHANDLEERR;
        if (!container_name_ok(szContainerName) || phContainer == nullptr)
            return SAR_INVALIDPARAMERR;
        uint16_t id = 0;
        if (const cmd_result rc =
                cmd_open_container(ref.dev->device, app16(ref.app), szContainerName, &id);
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        // Every successful open adds a new local record, so opening the same name twice gives two
        // handles.
        gm_sc_cont* cont = ref.app->add_container(id, szContainerName);
        if (cont == nullptr) return SAR_MEMORYERR;
        *phContainer = cont->handle();
        return SAR_OK;
    });
}

uint32_t SKF_CloseContainer(HCONTAINER hContainer) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_cont_ref ref = gm_find_cont(hContainer);
        if (ref.cont == nullptr) return SAR_INVALIDHANDLEERR;
        // The card is told to close first; when it refuses, the local record and its handle stay
        // valid.
        if (const cmd_result rc =
                cmd_close_container(ref.dev->device, static_cast<uint16_t>(ref.cont->app_id),
                                    static_cast<uint16_t>(ref.cont->container_id));
            rc != cmd_ok)
            return gm_wrapper_error(rc);
        (void)ref.app->remove_container(ref.cont);
        return SAR_OK;
    });
}

uint32_t SKF_EnumContainer(HAPPLICATION hApplication, char* szContainerName, uint32_t* pulSize) {
    return enum_names(hApplication, cmd_enum_containers_all, szContainerName, pulSize);
}

uint32_t gm_get_container_info(HCONTAINER hContainer, uint8_t* pbType, uint32_t* pulSignKeyBits,
                               uint32_t* pulExchKeyBits, uint8_t* pbSignCert, uint8_t* pbExchCert) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_cont_ref ref = gm_find_cont(hContainer);
        if (ref.cont == nullptr) return SAR_INVALIDHANDLEERR;
        gm_container_info info;
        if (const uint32_t rv = container_info_locked(ref, info); rv != SAR_OK) return rv;
        // Each output pointer is optional: null ones are skipped, so a caller can ask for only the
        // fields it needs.
        if (pbType) *pbType = info.type;
        if (pulSignKeyBits) *pulSignKeyBits = info.sign_key_bits;
        if (pulExchKeyBits) *pulExchKeyBits = info.exch_key_bits;
        if (pbSignCert) *pbSignCert = info.sign_cert;
        if (pbExchCert) *pbExchCert = info.exch_cert;
        return SAR_OK;
    });
}

uint32_t gm_get_container_info_ex(HCONTAINER hContainer, gm_container_info* pInfo) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_cont_ref ref = gm_find_cont(hContainer);
        if (ref.cont == nullptr) return SAR_INVALIDHANDLEERR;
        if (pInfo == nullptr) return SAR_INVALIDPARAMERR;
        gm_container_info info;
        if (const uint32_t rv = container_info_locked(ref, info); rv != SAR_OK) return rv;
        *pInfo = std::move(info);
        return SAR_OK;
    });
}

uint32_t SKF_ImportCertificate(HCONTAINER hContainer, int32_t bSignFlag, const uint8_t* pbCert,
                               uint32_t ulCertLen) {
    return gm_locked_call([&]() -> uint32_t {
        // A zero handle is treated as invalid without a lookup.
        const gm_cont_ref ref = hContainer == 0 ? gm_cont_ref{} : gm_find_cont(hContainer);
        if (ref.cont == nullptr) return SAR_INVALIDHANDLEERR;
        // Certificates must be 1 to gm_certificate_max bytes; anything else is refused before the
        // card is asked.
        if (pbCert == nullptr || ulCertLen == 0 || ulCertLen > gm_certificate_max)
            return SAR_INVALIDPARAMERR;
        gm_container_info info;
        // The info itself is not used. This call only confirms that the card answers for this
        // container before the certificate is sent.
        if (const uint32_t rv = container_info_locked(ref, info); rv != SAR_OK) return rv;
        return gm_wrapper_error(
            cmd_import_certificate(ref.dev->device, static_cast<uint16_t>(ref.cont->app_id),
                                   static_cast<uint16_t>(ref.cont->container_id),
                                   certificate_kind(bSignFlag), pbCert, ulCertLen));
    });
}

uint32_t SKF_ExportCertificate(HCONTAINER hContainer, int32_t bSignFlag, uint8_t* pbCert,
                               uint32_t* pulCertLen) {
    return gm_locked_call([&]() -> uint32_t {
        const gm_cont_ref ref = gm_find_cont(hContainer);
        if (ref.cont == nullptr) return SAR_INVALIDHANDLEERR;
        if (pulCertLen == nullptr) return SAR_INVALIDPARAMERR;
        // The whole certificate is read on every call (also for a size
        // query) into a buffer bounded at 65536 bytes. The first 4 bytes of
        // the card's first reply are the card's own and are dropped unread:
        // cards differ in what they put there.
        std::vector<uint8_t> work(gm_certificate_max);
        uint32_t length = static_cast<uint32_t>(work.size());
        if (const cmd_result rc =
                cmd_export_certificate_all(ref.dev->device, static_cast<uint16_t>(ref.cont->app_id),
                                           static_cast<uint16_t>(ref.cont->container_id),
                                           certificate_kind(bSignFlag), work.data(), &length);
            rc != cmd_ok)
            return continued_read_error(rc);
        // gm_copy_out gets the certificate's full length and fills pbCert and *pulCertLen from it.
        return gm_copy_out(work.data(), length, pbCert, pulCertLen);
    });
}
