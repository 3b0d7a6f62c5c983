/* A tiny shared library that the bundle tests copy into bundle folders as their executable. */
// Looked up by this name, as a C symbol, by the bundle tests.
int kestrin_bundle_fixture_answer(void) { return 42; }  // NOLINT(readability-identifier-naming)
