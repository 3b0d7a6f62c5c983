// Room on the heap for a large document's tree, in huge pages.
#pragma once

#include <cstddef>

// Called with the size of a document about to be read. From 1 MiB on, the first call grows the heap
// once by what the document's tree, its input and its output will take, and advises that growth onto
// transparent huge pages, so that building the tree faults once per 2 MiB instead of once per 4 KiB
// page: on a virtual machine those faults cost more than parsing and writing together. Advice only:
// whatever the C library or the kernel refuses leaves the heap as it was, merely slower.
void PrepareHeapForDocument(size_t documentBytes) noexcept;
