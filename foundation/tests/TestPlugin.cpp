// A test plug-in with one C entry point: the file and version helpers load
// it by path and read its version note.
extern "C" __attribute__((visibility("default"))) int TestPluginAnswer() {
    return 42;
}
