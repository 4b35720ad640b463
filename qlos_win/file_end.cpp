// Where an opened file ends and whether it can be cut: the same rule on every
// platform, on top of each one's file size.
#include <algorithm>

#include "qlos_win/qlos_win.h"

constexpr const char *kQlModule = "qlos_win.cpp";

namespace {
constexpr uint64_t kFooterRoom = 512;  // the trailing footer's sector
}  // namespace

QlStatus QlOsGetFileEnd(QlOsFile *file, QlOsFileEnd *end) {
    *end = {};
    QL_TRY(QlOsGetFileSize(file, &end->size));
    end->can_cut = QlOsFileCanBeCut(*file);
    if (!end->can_cut) end->footer_pin = end->size - std::min<uint64_t>(end->size, kFooterRoom);
    return QL_SUCCESS();
}
