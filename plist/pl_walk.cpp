// Walks: the whole tree below a node, depth first, and one container's children.
//
// The tree walk keeps its path on a stack of its own rather than on the call stack, so the depth of a
// tree cannot exhaust the thread's stack; a level that cannot be pushed is skipped like one whose key
// list cannot be allocated.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>

#include "platform/common/cf_owner.h"
#include "plist/pl_internal.h"
#include "plist/pl_utilities.h"

namespace {

using kestrin::pl::IsArray;
using kestrin::pl::IsDictionary;
using kestrin::pl::ScratchList;

// One container whose children are being walked. A dictionary's keys are its scratch list.
struct Level {
    CFTypeRef container;
    const void **keys;  // malloc'd, dictionaries only
    CFIndex count;
    CFIndex next;
};

// The walk's path from the root, in one block that grows by doubling.
class LevelStack {
  public:
    LevelStack() noexcept = default;
    ~LevelStack() {
        for (size_t i = 0; i < size_; ++i) std::free(levels_[i].keys);
        std::free(levels_);
    }
    LevelStack(const LevelStack &) = delete;
    LevelStack &operator=(const LevelStack &) = delete;

    bool empty() const noexcept { return size_ == 0; }
    Level &top() noexcept { return levels_[size_ - 1]; }
    // Takes over level.keys, also when it fails.
    bool push(const Level &level) noexcept {
        if (size_ == capacity_ && !grow()) {
            std::free(level.keys);
            return false;
        }
        levels_[size_++] = level;
        return true;
    }
    void pop() noexcept {
        std::free(top().keys);
        --size_;
    }

  private:
    bool grow() noexcept {
        const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
        void *grown = std::realloc(levels_, capacity * sizeof(Level));
        if (grown == nullptr) return false;
        levels_ = static_cast<Level *>(grown);
        capacity_ = capacity;
        return true;
    }

    Level *levels_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Puts the node's children on the stack, or nothing when it has none or they cannot be had.
void Descend(LevelStack &stack, CFTypeRef node) noexcept {
    if (IsDictionary(node)) {
        auto dictionary = static_cast<CFDictionaryRef>(node);
        const CFIndex count = CFDictionaryGetCount(dictionary);
        if (count == 0) return;
        auto *keys =
            static_cast<const void **>(std::malloc(static_cast<size_t>(count) * sizeof(const void *)));
        if (keys == nullptr) return;
        CFDictionaryGetKeysAndValues(dictionary, keys, nullptr);
        (void)stack.push(Level{node, keys, count, 0});
    } else if (IsArray(node)) {
        const CFIndex count = CFArrayGetCount(static_cast<CFArrayRef>(node));
        if (count > 0) (void)stack.push(Level{node, nullptr, count, 0});
    }
}

// The next child on the stack, dropping the levels that are done; false when the walk is over.
bool NextChild(LevelStack &stack, CFTypeRef &child) noexcept {
    while (!stack.empty()) {
        Level &level = stack.top();
        if (level.next < level.count) {
            const CFIndex i = level.next++;
            child = level.keys != nullptr
                        ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(level.container), level.keys[i])
                        : CFArrayGetValueAtIndex(static_cast<CFArrayRef>(level.container), i);
            return true;
        }
        stack.pop();
    }
    return false;
}

}  // namespace

void PLVisitTree(CFTypeRef root, PLVisitProc visit, void *context) noexcept {
    LevelStack stack;
    CFTypeRef node = root;
    do {
        visit(node, context);
        Descend(stack, node);
    } while (NextChild(stack, node));
}

void PLForEachChild(CFTypeRef container, PLChildProc proc, void *context) noexcept {
    if (IsDictionary(container)) {
        auto dictionary = static_cast<CFDictionaryRef>(container);
        const CFIndex count = CFDictionaryGetCount(dictionary);
        ScratchList keys(count);
        if (!keys.ok()) return;
        if (count > 0) CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
        for (CFIndex i = 0; i < count; ++i) proc(keys[i], CFDictionaryGetValue(dictionary, keys[i]), context);
    } else if (IsArray(container)) {
        auto array = static_cast<CFArrayRef>(container);
        const CFIndex count = CFArrayGetCount(array);
        for (CFIndex i = 0; i < count; ++i) {
            long index = i;
            kestrin::CFOwner number(CFNumberCreate(kCFAllocatorDefault, kCFNumberLongType, &index));
            if (!number) continue;
            proc(number.get(), CFArrayGetValueAtIndex(array, i), context);
        }
    }
}
