/* A tiny shared library that the bundle tests copy into bundle folders as their executable. */
int kestrin_bundle_fixture_answer(void) { return 42; }
