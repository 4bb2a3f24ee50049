#pragma once
#include "host/config.h"
#include "host/game_host.h"
#include "host/host_services.h"
#include "host/present_step.h"
#include "host/text_util.h"
#include "host/workdir.h"
