// QlVhdForeignFormat: the image formats that are not VHD but are often taken
// for it, known by the signature at the start of their files, so that hosts
// refuse them rather than serve their container bytes as a raw disk.
#include <cstring>
#include <string_view>

#include "qlvhd/vhd_format.h"
#include "vhd_ops/vhd_ops.h"

namespace {

struct Signature {
    size_t offset;
    std::string_view bytes;
};

struct ForeignFormat {
    const char *name;         // as people name it
    const char *qemu_format;  // qemu-img's -f
    Signature first;
    Signature second;         // empty when one suffices
};

using namespace std::string_view_literals;

// VDI files start with a banner whose text varies by maker; the signature at 64 says it is one.
constexpr ForeignFormat kFormats[] = {
    {"VHDX", "vhdx", {0, "vhdxfile"sv}, {0, ""sv}},
    {"VMDK", "vmdk", {0, "KDMV"sv}, {0, ""sv}},
    {"VDI", "vdi", {0, "<<< "sv}, {64, "\x7f\x10\xda\xbe"sv}},
    {"QED", "qed", {0, "QED\0"sv}, {0, ""sv}},
};

// qcow and qcow2 share their magic; the version after it tells them apart.
constexpr std::string_view kQcowMagic = "QFI\xfb"sv;
constexpr ForeignFormat kQcow1 = {"qcow", "qcow", {0, kQcowMagic}, {0, ""sv}};
constexpr ForeignFormat kQcow2 = {"qcow2", "qcow2", {0, kQcowMagic}, {0, ""sv}};

bool Carries(const uint8_t *head, size_t length, const Signature &signature) {
    return signature.offset + signature.bytes.size() <= length &&
           std::memcmp(head + signature.offset, signature.bytes.data(), signature.bytes.size()) == 0;
}

const ForeignFormat *Recognise(const uint8_t *head, size_t length) {
    if (Carries(head, length, {0, kQcowMagic})) return length >= 8 && load_be32(head + 4) == 1 ? &kQcow1 : &kQcow2;
    for (const ForeignFormat &format : kFormats) {
        if (Carries(head, length, format.first) && Carries(head, length, format.second)) return &format;
    }
    return nullptr;
}

}  // namespace

extern "C" QLVHD_API const char *QlVhdForeignFormat(const uint8_t *head, size_t length, const char **qemu_format) {
    const ForeignFormat *format = head != nullptr ? Recognise(head, length) : nullptr;
    if (qemu_format != nullptr) *qemu_format = format != nullptr ? format->qemu_format : nullptr;
    return format != nullptr ? format->name : nullptr;
}
