// The benchmark's documents, generated deterministically in the standard XML property-list form.
#pragma once

#include <cstddef>
#include <string>

struct Document {
    std::string name;
    std::string xml;
    size_t elements;  // values in the document (containers included, dictionary keys not)
};

Document MixedDocument(size_t targetBytes);              // records of strings, numbers, dates, data, booleans
Document SmallIntegersDocument(size_t targetBytes);      // one array of integers 0..999
Document EmptyDictionariesDocument(size_t targetBytes);  // one array of empty dictionaries
