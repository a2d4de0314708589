// The program that makes the product programs' precompiled header
// (cmake/TessarilHelpers.cmake); it is never run.
int main() {
    return 0;
}
