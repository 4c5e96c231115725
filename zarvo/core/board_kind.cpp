#include <zarvo/core/internal/board_kind.h>

#include <atomic>
#include <cstddef>
#include <cxxabi.h>

namespace zarvo_internal {

namespace {

// Room for every class of the library that has a kind of its own.
constexpr size_t kNotedMax = 16;

struct Noted {
    std::atomic<const std::type_info*> type{nullptr};
    zarvo_board::Kind kind = zarvo_board::Kind::Other;
};
Noted noted[kNotedMax];
std::atomic<size_t> notedCount{0};

bool findNoted(const std::type_info& type, zarvo_board::Kind& kind) {
    const size_t count = notedCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count && i < kNotedMax; ++i) {
        const std::type_info* entry = noted[i].type.load(std::memory_order_acquire);
        // A client's copy of a class's type information is equal, not the
        // same object.
        if (entry && (entry == &type || *entry == type)) {
            kind = noted[i].kind;
            return true;
        }
    }
    return false;
}

// Depth first through the bases, the first base first, as the type
// information of the C++ ABI lists them.
bool findInBases(const std::type_info& type, zarvo_board::Kind& kind) {
    if (findNoted(type, kind)) return true;
    if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type))
        return findInBases(*single->__base_type, kind);
    if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
        for (unsigned i = 0; i < multiple->__base_count; ++i)
            if (findInBases(*multiple->__base_info[i].__base_type, kind)) return true;
    }
    return false;
}

}  // namespace

bool noteBoardKind(const std::type_info& type, zarvo_board::Kind kind) {
    const size_t index = notedCount.fetch_add(1, std::memory_order_relaxed);
    if (index >= kNotedMax) return false;
    noted[index].kind = kind;
    noted[index].type.store(&type, std::memory_order_release);
    return true;
}

zarvo_board::Kind boardKindOf(const std::type_info& type) {
    zarvo_board::Kind kind = zarvo_board::Kind::Other;
    findInBases(type, kind);
    return kind;
}

}  // namespace zarvo_internal
