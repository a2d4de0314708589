// The program that makes the test programs' shared precompiled header
// (cmake/TessarilHelpers.cmake); it is never run.
int main() {
    return 0;
}
