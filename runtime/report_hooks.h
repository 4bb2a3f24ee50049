// Notes the runtime leaves for the crash report's breadcrumb log (savestate
// slots saved and loaded). The host installs its logger at start-up; null
// keeps no note.
#pragma once

struct RtlReportHooks {
  void (*breadcrumb)(const char* text);
};

extern RtlReportHooks g_rtl_report_hooks;
