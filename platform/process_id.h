// The running process's id, for file names and diagnostic lines.
#pragma once

unsigned long platform_process_id();
