// The targets that make the product's shared precompiled headers
// (cmake/TessarilHelpers.cmake); nothing of theirs is shipped or run.
int tessarilProductPch() {
    return 0;
}
