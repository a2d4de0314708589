/* The C side of the product's precompiled header targets: the header is
   empty for C, yet each target needs one to reuse per language. */
int tessarilProductPchC(void) {
    return 0;
}
