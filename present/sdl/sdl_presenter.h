// The SDL presenter (kSdlRendererFuncs): one streaming ARGB8888 texture drawn
// into the aspect-fitted rectangle through SDL's 2D renderer; and the choice of
// display screenshots driven by the environment, which every presenter uses.
#pragma once
#include "present/renderer.h"

struct SDL_Renderer;

// The presenter's renderer (null before Init); the host dims it for the pause.
extern SDL_Renderer* g_renderer;
// Raised by the host around title-UI frames (square pixels, nearest filtering).
extern u8 g_title_ui_frame;

bool SdlRenderer_Init(SDL_Window* window);
void SdlRenderer_Destroy();
void SdlRenderer_GetOutputSize(int* w, int* h);
void SdlRenderer_BeginDraw(int width, int height, u8** pixels, int* pitch);
void SdlRenderer_EndDraw();
void SdlRenderer_Reconfigure();

// The rectangle the last BeginDraw chose.
PresentRect SdlRenderer_PresentRect();

// The file a display screenshot of `frame` goes to, or null: the single shot
// DISPLAY_SCREENSHOT once from DISPLAY_SCREENSHOT_FRAME (default 1), then
// DISPLAY_SCREENSHOT_DIR/frame-%08u.bmp for frames FROM..TO (at most 1500 apart).
const char* DisplayScreenshotPath(unsigned frame);
// Forgets that the single shot was taken (a new session in the same process).
void DisplayScreenshotReset();
