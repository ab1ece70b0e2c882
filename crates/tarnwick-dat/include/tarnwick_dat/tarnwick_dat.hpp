// Everything the library offers.
#pragma once

#include <tarnwick_dat/archive.hpp>
#include <tarnwick_dat/bytes.hpp>
#include <tarnwick_dat/check.hpp>
#include <tarnwick_dat/coding.hpp>
#include <tarnwick_dat/error.hpp>
#include <tarnwick_dat/format.hpp>
#include <tarnwick_dat/game_time.hpp>
#include <tarnwick_dat/lrs.hpp>
#include <tarnwick_dat/paths.hpp>
#include <tarnwick_dat/processors.hpp>
#include <tarnwick_dat/record_cursor.hpp>
#include <tarnwick_dat/region.hpp>
#include <tarnwick_dat/sky.hpp>
#include <tarnwick_dat/sound_scene.hpp>
#include <tarnwick_dat/terrain.hpp>
