// Property-list checks and deep copies, and the walk and the builder that the XML codec shares
// with them. Nothing here recurses: nesting lives on explicit stacks, bounded by kNestingLimit.
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>

#include "container_internal.h"
#include "xml_text.h"
#include "xml_tree.h"

namespace cf::xml {
namespace {

// UTF-16 units in code-point order: surrogates (D800-DFFF) above the rest of the BMP (E000-FFFF).
inline unsigned CodePointOrder(unsigned unit) noexcept {
    // Shifts the two upper ranges past each other without overlap: E000-FFFF becomes D800-F7FF,
    // and D800-DFFF becomes F800-FFFF. Distinct units stay distinct, so a difference here is a
    // difference in the strings.
    if (unit < 0xD800) return unit;
    return unit < 0xE000 ? unit + 0x2000 : unit - 0x800;
}

void ReleaseAll(RawVector<CFTypeRef> &refs) noexcept {
    for (size_t i = 0; i < refs.size(); ++i) CFRelease(refs[i]);
    refs.clear();
}

}  // namespace

// Only the first differing unit counts, and if there is none the shorter string sorts first, so
// "ab" comes before "abc". U+FF5E against U+1F600 compares FF5E with the lead surrogate D83D; the
// raw units would put the emoji first, but mapped to F75E and F83D they give code-point order.
int CompareCodePoints(const StringStorage &a, const StringStorage &b) noexcept {
    CFIndex n = a.length < b.length ? a.length : b.length;
    if (a.latin1 != nullptr && b.latin1 != nullptr) {
        // Latin-1 bytes are code points and memcmp compares them as unsigned, so no mapping is
        // needed: E9 sorts after 7A.
        int c = n > 0 ? std::memcmp(a.latin1, b.latin1, static_cast<size_t>(n)) : 0;
        if (c != 0) return c < 0 ? -1 : 1;
    } else {
        for (CFIndex i = 0; i < n; ++i) {
            unsigned ua = CodePointOrder(UnitAt(a, i)), ub = CodePointOrder(UnitAt(b, i));
            if (ua != ub) return ua < ub ? -1 : 1;
        }
    }
    return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
}

TreeWalker::Node TreeWalker::refuse() noexcept {
    refused_ = true;
    return {Step::kRefused, nullptr, nullptr, frames_.size(), 0, false};
}

// Lays the dictionary out in the pool as n keys followed by their n values, starting at base.
// Every failure after the pool has grown puts its size back to base, so the frames below still
// find their own entries on top.
bool TreeWalker::loadDictionary(CFDictionaryRef dictionary, CFIndex count, Frame *frame) noexcept {
    auto n = static_cast<size_t>(count);
    size_t base = pool_.size();
    // Dividing the remaining range by two keeps base + 2 * n from wrapping.
    if (n > (SIZE_MAX - base) / 2 || !pool_.reserve(base + 2 * n)) return false;
    pool_.setSize(base + 2 * n);
    // These pointers are taken after the reserve, which may move the pool. The frame stores the
    // index base instead, because a nested dictionary can grow the pool again.
    CFTypeRef *keys = pool_.data() + base;
    CFTypeRef *values = keys + n;
    CFDictionaryGetKeysAndValues(dictionary, keys, values);
    // Must come before the sort, which casts each key to a string without checking.
    for (size_t i = 0; i < n; ++i) {
        if (!IsType(keys[i], kTypeString)) {
            pool_.setSize(base);
            return false;
        }
    }
    if (sortKeys_ && n > 1) {
        // Each key travels with its value and its storage, so sorting cannot split a pair.
        // Reserving n entries up front is why the push results below can be ignored.
        sorting_.clear();
        if (!sorting_.reserve(n)) {
            pool_.setSize(base);
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            (void)sorting_.push({StorageOf(static_cast<CFStringRef>(keys[i])), keys[i], values[i]});
        }
        std::sort(sorting_.data(), sorting_.data() + n, [](const SortEntry &a, const SortEntry &b) {
            return CompareCodePoints(a.storage, b.storage) < 0;
        });
        for (size_t i = 0; i < n; ++i) {
            keys[i] = sorting_[i].key;
            values[i] = sorting_[i].value;
        }
    }
    *frame = {dictionary, nullptr, base, count, 0, true};
    return true;
}

// An array is read in place through its value pointer, while a dictionary is first copied into the
// pool. Running out of memory is reported as a refusal, just like a key that is not a string.
TreeWalker::Node TreeWalker::open(CFTypeRef container, CFStringRef key, CFIndex count,
                                  bool dictionary) noexcept {
    Frame frame;
    if (!dictionary) {
        frame = {container, ArrayValues(static_cast<CFArrayRef>(container)), 0, count, 0, false};
    } else if (!loadDictionary(static_cast<CFDictionaryRef>(container), count, &frame)) {
        return refuse();
    }
    if (!frames_.push(frame)) {
        if (dictionary) pool_.setSize(frame.poolBase);
        return refuse();
    }
    // The new frame is already pushed, so one is subtracted to give the container's own depth: 0
    // for the outermost.
    return {Step::kOpen, container, key, frames_.size() - 1, count, dictionary};
}

// A build abandoned halfway, as when a deep copy returns early, still owns the values and keys
// left on these stacks.
TreeBuilder::~TreeBuilder() {
    ReleaseAll(values_);
    ReleaseAll(keys_);
}

// Takes over the caller's reference even on failure. Null is accepted and reported as false, so
// the result of a create call can be passed in unchecked.
bool TreeBuilder::addValue(CFTypeRef value) noexcept {
    if (value == nullptr) return false;
    if (values_.push(value)) return true;
    CFRelease(value);
    return false;
}

bool TreeBuilder::addKey(CFStringRef key) noexcept {
    if (key == nullptr) return false;
    if (keys_.push(key)) return true;
    CFRelease(key);
    return false;
}

// Records the current stack heights; whatever is pushed above them until close belongs to this
// container.
bool TreeBuilder::open(bool dictionary) noexcept {
    return frames_.push({values_.size(), keys_.size(), dictionary});
}

// Needs an open frame. For a dictionary opened at 3 values and 1 key, two pairs bring the stacks
// to 5 and 3, so n is 2 and the key count matches. The stacks then drop back to 3 and 1, and the
// finished dictionary becomes the fourth value, owned by the enclosing container.
TreeBuilder::CloseResult TreeBuilder::close(bool mutableContainer) noexcept {
    Frame top = frames_.back();
    size_t n = values_.size() - top.valuesBase;
    CFTypeRef container;
    if (top.dictionary) {
        if (keys_.size() - top.keysBase != n) return CloseResult::kKeyWithoutValue;
        container = CreateDictionaryTakingPairs(keys_.data() + top.keysBase, values_.data() + top.valuesBase,
                                                static_cast<CFIndex>(n), mutableContainer);
        // Shrinks without releasing, since the references were handed to the create call.
        keys_.setSize(top.keysBase);
    } else {
        container = CreateArrayTakingValues(values_.data() + top.valuesBase, static_cast<CFIndex>(n),
                                            mutableContainer);
    }
    values_.setSize(top.valuesBase);
    frames_.pop();
    // The frame's values must be gone before this push, or the container would land among its own
    // contents. A failed create arrives here as null and yields kOutOfMemory.
    return addValue(container) ? CloseResult::kOk : CloseResult::kOutOfMemory;
}

}  // namespace cf::xml

namespace {

using cf::xml::TreeWalker;

bool IsPropertyListLeaf(CFTypeRef value, bool openStep) noexcept {
    if (value == nullptr) return false;
    switch (cf::TypeOf(value)) {
        case cf::kTypeString:
        case cf::kTypeData:
            return true;
        case cf::kTypeDate:
        case cf::kTypeNumber:
        case cf::kTypeBoolean:
            return !openStep;
        default:
            return false;
    }
}

// A copy of a leaf: numbers, dates and booleans never change, so they are shared.
CFTypeRef CopyLeaf(CFTypeRef value, bool mutableLeaves) noexcept {
    // Every non-null result is a reference the caller owns, which is what addValue expects; hence
    // the retain for shared leaves. The 0 passed to the mutable copies sets no length limit.
    switch (cf::TypeOf(value)) {
        case cf::kTypeString: {
            auto string = static_cast<CFStringRef>(value);
            if (mutableLeaves) return CFStringCreateMutableCopy(kCFAllocatorDefault, 0, string);
            return CFStringCreateCopy(kCFAllocatorDefault, string);
        }
        case cf::kTypeData: {
            auto data = static_cast<CFDataRef>(value);
            if (mutableLeaves) return CFDataCreateMutableCopy(kCFAllocatorDefault, 0, data);
            return CFDataCreateCopy(kCFAllocatorDefault, data);
        }
        case cf::kTypeDate:
        case cf::kTypeNumber:
        case cf::kTypeBoolean:
            return CFRetain(value);
        default:
            return nullptr;
    }
}

}  // namespace

Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) noexcept {
    if (format != kCFPropertyListOpenStepFormat && format != kCFPropertyListXMLFormat_v1_0 &&
        format != kCFPropertyListBinaryFormat_v1_0) {
        return false;
    }
    bool openStep = format == kCFPropertyListOpenStepFormat;
    // Key order has no bearing on validity, so the walk skips sorting.
    TreeWalker walk(plist, false);
    for (;;) {
        TreeWalker::Node node = walk.next();
        switch (node.step) {
            case TreeWalker::Step::kLeaf:
                if (!IsPropertyListLeaf(node.value, openStep)) return false;
                break;
            case TreeWalker::Step::kOpen:
            case TreeWalker::Step::kEmpty:
            case TreeWalker::Step::kClose:
                break;
            case TreeWalker::Step::kDone:
                return true;
            case TreeWalker::Step::kRefused:
                return false;
        }
    }
}

CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef plist,
                                               CFOptionFlags mutabilityOption) noexcept {
    // Any option other than immutable makes the containers mutable, but leaves need the exact
    // containers-and-leaves option. Dictionary keys are copied as immutable strings in either
    // case.
    bool mutableContainers = mutabilityOption != kCFPropertyListImmutable;
    bool mutableLeaves = mutabilityOption == kCFPropertyListMutableContainersAndLeaves;
    TreeWalker walk(plist, false);
    cf::xml::TreeBuilder builder;
    for (;;) {
        TreeWalker::Node node = walk.next();
        switch (node.step) {
            case TreeWalker::Step::kLeaf:
            case TreeWalker::Step::kOpen:
            case TreeWalker::Step::kEmpty:
                // The key goes in before a nested container is opened, so it lies below that
                // container's keysBase and stays with the parent.
                if (node.key != nullptr &&
                    !builder.addKey(CFStringCreateCopy(kCFAllocatorDefault, node.key))) {
                    return nullptr;
                }
                // An empty container gets no kClose step of its own, so it is opened and closed at
                // once.
                if (node.step == TreeWalker::Step::kLeaf) {
                    if (!IsPropertyListLeaf(node.value, false) ||
                        !builder.addValue(CopyLeaf(node.value, mutableLeaves))) {
                        return nullptr;
                    }
                } else if (!builder.open(node.dictionary) ||
                           (node.step == TreeWalker::Step::kEmpty &&
                            builder.close(mutableContainers) != cf::xml::TreeBuilder::CloseResult::kOk)) {
                    return nullptr;
                }
                break;
            case TreeWalker::Step::kClose:
                if (builder.close(mutableContainers) != cf::xml::TreeBuilder::CloseResult::kOk)
                    return nullptr;
                break;
            case TreeWalker::Step::kDone:
                return builder.take();
            case TreeWalker::Step::kRefused:
                return nullptr;
        }
    }
}
