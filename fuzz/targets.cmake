# The fuzz targets, listed once: fuzz/CMakeLists.txt builds each with libFuzzer (the fuzz preset) and
# tests/fuzz_replay/CMakeLists.txt builds each without it, replaying its seeds under ctest. Each side
# defines kestrin_fuzz_target(NAME CORPUS <folder> MAX_LEN <bytes> [DICT <file>] [NEEDS_ROOT]
# SOURCES <files> LIBS <libraries>) before including this file. CORPUS is the seed folder (its files
# only, not its subfolders); MAX_LEN the largest input the fuzzer makes, as large as the code under test
# accepts and a little more; NEEDS_ROOT marks a target that exits with status 77 without root.
set(kestrin_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(kestrin_fuzz_corpus ${kestrin_fuzz_dir}/corpus)
set(kestrin_fuzz_support ${kestrin_fuzz_dir}/plist_fuzz_support.cpp)
set(kestrin_stream_fuzz_support ${kestrin_fuzz_support} ${kestrin_fuzz_dir}/stream_fuzz_support.cpp)
find_package(Threads REQUIRED)

# The XML reader: any input, every mutability option, round trip of what is accepted.
kestrin_fuzz_target(plist_reader_fuzz CORPUS ${kestrin_fuzz_corpus} MAX_LEN 65536 DICT ${kestrin_fuzz_dir}/plist.dict
  SOURCES ${kestrin_fuzz_dir}/plist_reader_fuzz.cpp ${kestrin_fuzz_support}
  LIBS Kestrin::corefoundation)
# The XML reader against libexpat as the oracle.
kestrin_fuzz_target(plist_differential_fuzz CORPUS ${kestrin_fuzz_corpus} MAX_LEN 65536
  DICT ${kestrin_fuzz_dir}/plist.dict
  SOURCES ${kestrin_fuzz_dir}/plist_differential_fuzz.cpp ${kestrin_fuzz_dir}/expat_plist_decoder.cpp
          ${kestrin_fuzz_support}
  LIBS Kestrin::corefoundation EXPAT::EXPAT)
# Binary documents: round trip of what is accepted, libplist as the oracle for its values.
kestrin_fuzz_target(binary_plist_fuzz CORPUS ${kestrin_fuzz_corpus}/binary_plist MAX_LEN 4096
  SOURCES ${kestrin_fuzz_dir}/binary_plist_fuzz.cpp ${kestrin_fuzz_support}
  LIBS Kestrin::corefoundation PkgConfig::LIBPLIST)
# A request read off a stream socket (KestrinReadPlist): a cutting byte, the length word, up to
# kKestrinMaxMessageBytes of text and one byte more.
kestrin_fuzz_target(read_plist_fuzz CORPUS ${kestrin_fuzz_corpus}/read_plist MAX_LEN 1048582
  DICT ${kestrin_fuzz_dir}/plist.dict
  SOURCES ${kestrin_fuzz_dir}/read_plist_fuzz.cpp ${kestrin_stream_fuzz_support}
  LIBS Kestrin::protocol Threads::Threads)
# A message and its descriptor transfers (KestrinReceiveMessage): as above, with up to 15 transfers.
kestrin_fuzz_target(receive_message_fuzz CORPUS ${kestrin_fuzz_corpus}/receive_message MAX_LEN 1048598
  DICT ${kestrin_fuzz_dir}/plist.dict
  SOURCES ${kestrin_fuzz_dir}/receive_message_fuzz.cpp ${kestrin_stream_fuzz_support}
  LIBS Kestrin::protocol Threads::Threads)
# The event store's file, read as anyone lists the events (up to kMaxStoreFileBytes and one byte more).
kestrin_fuzz_target(event_store_fuzz CORPUS ${kestrin_fuzz_corpus}/event_store MAX_LEN 2097153 NEEDS_ROOT
  DICT ${kestrin_fuzz_dir}/plist.dict
  SOURCES ${kestrin_fuzz_dir}/event_store_fuzz.cpp ${kestrin_stream_fuzz_support}
  LIBS kestrin_iokit_store Kestrin::corefoundation)
# An authorization's 32-byte external form, as the tool and the trampoline check it.
kestrin_fuzz_target(external_form_fuzz CORPUS ${kestrin_fuzz_corpus}/external_form MAX_LEN 32
  SOURCES ${kestrin_fuzz_dir}/external_form_fuzz.cpp ${kestrin_fuzz_support}
  LIBS kestrin_security_objects Kestrin::corefoundation)
