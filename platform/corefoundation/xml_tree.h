// Depth-first walk over a property list without recursion, shared by the XML writer, the validity
// check and the deep copy. The walk stops with Refused at a dictionary key that is not a string and
// at nesting beyond kNestingLimit (which also ends a mutable container that contains itself).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include "container_internal.h"
#include "raw_buffer.h"
#include "runtime.h"
#include "string_internal.h"
#include "xml_text.h"

namespace cf::xml {

class TreeWalker {
  public:
    enum class Step {
        kLeaf,     // a value that is no array or dictionary
        kOpen,     // an array or dictionary with children; they follow, then its Close
        kEmpty,    // an array or dictionary without children (no Close follows)
        kClose,    // the end of the container opened at the same depth
        kDone,     // the walk is complete
        kRefused,  // a non-string key, nesting too deep, or out of memory
    };
    struct Node {
        Step step;
        CFTypeRef value;  // the leaf or container (null for Done and Refused)
        CFStringRef key;  // its key when the enclosing container is a dictionary, else null
        size_t depth;     // containers around it: 0 for the root
        CFIndex count;    // children of an opened or closed container
        bool dictionary;  // the container of Open, Empty and Close is a dictionary
    };

    // sortKeys: dictionary entries in code-point order of their keys, else in storage order.
    TreeWalker(CFTypeRef root, bool sortKeys) noexcept : root_(root), sortKeys_(sortKeys) {}
    TreeWalker(const TreeWalker &) = delete;
    TreeWalker &operator=(const TreeWalker &) = delete;

    // Inline: the writer calls it once for every value it writes.
    Node next() noexcept {
        if (refused_) return {Step::kRefused, nullptr, nullptr, frames_.size(), 0, false};
        if (!started_) {
            started_ = true;
            return visit(root_, nullptr);
        }
        if (frames_.empty()) return {Step::kDone, nullptr, nullptr, 0, 0, false};
        Frame &top = frames_.back();
        if (top.next == top.count) {
            Node closing = {Step::kClose,       top.container, nullptr,
                            frames_.size() - 1, top.count,     top.dictionary};
            if (top.dictionary) pool_.setSize(top.poolBase);
            frames_.pop();
            return closing;
        }
        CFIndex i = top.next++;
        if (!top.dictionary) return visit(top.items[i], nullptr);
        const CFTypeRef *entries = pool_.data() + top.poolBase;
        CFTypeRef value = entries[top.count + i];
        return visit(value, static_cast<CFStringRef>(entries[i]));
    }

  private:
    struct Frame {
        CFTypeRef container;
        const CFTypeRef *items;  // an array's values
        size_t poolBase;         // a dictionary's keys at poolBase in pool_, values at poolBase + count
        CFIndex count;
        CFIndex next;
        bool dictionary;
    };
    struct SortEntry {
        StringStorage storage;
        CFTypeRef key;
        CFTypeRef value;
    };

    Node visit(CFTypeRef value, CFStringRef key) noexcept {
        size_t depth = frames_.size();
        CFTypeID type = value != nullptr ? TypeOf(value) : kTypeNone;
        if (type != kTypeArray && type != kTypeDictionary) return {Step::kLeaf, value, key, depth, 0, false};
        bool dictionary = type == kTypeDictionary;
        if (depth >= kNestingLimit) return refuse();
        CFIndex count = dictionary ? CFDictionaryGetCount(static_cast<CFDictionaryRef>(value))
                                   : CFArrayGetCount(static_cast<CFArrayRef>(value));
        if (count == 0) return {Step::kEmpty, value, key, depth, 0, dictionary};
        return open(value, key, count, dictionary);
    }
    Node open(CFTypeRef container, CFStringRef key, CFIndex count, bool dictionary) noexcept;
    bool loadDictionary(CFDictionaryRef dictionary, CFIndex count, Frame *frame) noexcept;
    Node refuse() noexcept;

    CFTypeRef root_;
    bool sortKeys_;
    bool started_ = false;
    bool refused_ = false;
    RawVector<Frame> frames_;
    RawVector<CFTypeRef> pool_;
    RawVector<SortEntry> sorting_;
};

// Builds property lists bottom-up, as the XML reader and the deep copy meet their pieces: values
// and keys wait on two stacks, and closing a container makes it in one go from the top of them.
// Everything still pending is released when the builder goes away.
class TreeBuilder {
  public:
    TreeBuilder() noexcept = default;
    TreeBuilder(const TreeBuilder &) = delete;
    TreeBuilder &operator=(const TreeBuilder &) = delete;
    ~TreeBuilder();

    // Take over the reference, also on failure (null counts as out of memory).
    [[nodiscard]] bool addValue(CFTypeRef value) noexcept;
    [[nodiscard]] bool addKey(CFStringRef key) noexcept;

    [[nodiscard]] bool open(bool dictionary) noexcept;
    enum class CloseResult { kOk, kKeyWithoutValue, kOutOfMemory };
    // Makes the innermost open container from its pending children and adds it as a value.
    CloseResult close(bool mutableContainer) noexcept;

    size_t depth() const noexcept { return frames_.size(); }
    bool inDictionary() const noexcept { return !frames_.empty() && frames_[frames_.size() - 1].dictionary; }
    // In a dictionary, whether the next item is a key (else the value of the last key).
    bool expectsKey() const noexcept {
        const Frame &top = frames_[frames_.size() - 1];
        return keys_.size() - top.keysBase == values_.size() - top.valuesBase;
    }
    // Values complete at the outermost level.
    size_t finishedValues() const noexcept {
        return frames_.empty() ? values_.size() : frames_[0].valuesBase;
    }
    // The value added last, still owned by the builder (the caller checks that there is one).
    CFTypeRef lastValue() const noexcept { return values_[values_.size() - 1]; }
    // Hands over the one finished value (the caller checks finishedValues() == 1 first).
    CFTypeRef take() noexcept {
        CFTypeRef value = values_[0];
        values_.clear();
        return value;
    }

  private:
    struct Frame {
        size_t valuesBase;
        size_t keysBase;
        bool dictionary;
    };
    RawVector<CFTypeRef> values_;
    RawVector<CFTypeRef> keys_;
    RawVector<Frame> frames_;
};

// Why closing a container failed, in the readers' words; null when it succeeded.
inline const char *CloseFailure(TreeBuilder::CloseResult result) noexcept {
    switch (result) {
        case TreeBuilder::CloseResult::kOk:
            return nullptr;
        case TreeBuilder::CloseResult::kKeyWithoutValue:
            return "key without a value";
        case TreeBuilder::CloseResult::kOutOfMemory:
            break;
    }
    return "out of memory";
}

// Code-point order of two strings (UTF-8 byte order), whatever their storage.
int CompareCodePoints(const StringStorage &a, const StringStorage &b) noexcept;

}  // namespace cf::xml
