// The Direct3D 11 presenter's pixel stage on the CPU, step for step as the
// HLSL text does it, so that the tests can check the shader's rule without a
// device.
#pragma once
#include "base/types.h"

// src is width x height 0xAARRGGBB; the output is the viewport of vw x vh
// pixels as the pixel shader would colour it.
void ZorvekD3D11_ReferenceRender(const u32* src, int width, int height, int enhanced, int hud, int vw, int vh,
                                 u32* dst);
