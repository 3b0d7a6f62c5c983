// The executable of a small framework that the resource suite lays out as a bundle and loads.
extern "C" __attribute__((visibility("default"))) int KestrinProbeFrameworkAnswer() { return 42; }
