#version 130
#pragma parameter gamma "Gamma" 2.2 1.0 3.0 0.1
#include "pass.glsl"
#if defined(VERTEX)
void main() {}
#elif defined(FRAGMENT)
void main() {}
#endif
