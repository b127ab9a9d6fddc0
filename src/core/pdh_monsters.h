// Avatars: a small pixel-art creature drawn as SVG for any name ("/monster/<name>" below the
// gate). The shape follows the name and a seed drawn once per process, so a name keeps its
// creature for the life of the process; the fill colour is drawn anew for every answer.
// Any pool thread; the seed is set once by compare-and-swap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rv_wf.h"
#include "zvlog.h"
#include "zvxstr.h"

// Cells of the 12 x 12 grid, row by row from the top left.
#define PDH_MONSTER_CELLS 144

// Adds "/monster/" (GET, prefix) under parent. The web framework's codes, logged.
[[nodiscard]] zvrc pdh_monsters_routes_init(rv_wf_route *parent);
int pdh_monster_handler(rv_wf_req *req, void *user_data);

// Applies one mask to the grid: a mask is 12 half-rows of 6 cells ('#' marked, '.' not,
// '|' between rows), mirrored onto columns 6 to 11. Marked cells are set (clear false) or
// cleared (clear true).
void pdh_monster_svg(const char *mask, bool clear, uint8_t grid[PDH_MONSTER_CELLS]);
// Appends the SVG of name's creature under seed with the fill colour text ("#rrggbb"). The
// same name, seed and colour give the same bytes. ZV_ERROR_INVALID_ARGS for null arguments;
// the string's growing codes.
[[nodiscard]] zvrc pdh_monster_render(const char *name, size_t len, uint32_t seed, const char *colour, zvxstr *out);
// The process's seed: drawn on first use, never 0.
uint32_t pdh_monster_seed();
