#pragma once
// bbflash-sim --sweep N: the power-cut sweep (sweep.h) as a command, with a
// command line of its own:
//
//   bbflash-sim --sweep N [--machine FILE|DIR]... [--payload FILE] [--result FILE|-]
//               [--jobs N] [-- UPDATER-ARGS...]
//
// Each machine file is one board, one table row (the built-in machine when
// none is given); a directory stands for its machine files (a catalogue, as
// catalogue.h reads it). Standard output gets the table and a summary line; with
// --result, the figures and the losing cuts as JSON. On a terminal, standard
// error shows the progress. Exit status 0 when no cut lost bytes, 1 when one
// did or a board could not be swept, 2 for a usage or input error.

namespace bbflash::simrun {

// Whether the command line asks for a sweep (--sweep before any "--").
[[nodiscard]] bool IsSweepCommand(int argc, char* const* argv);

[[nodiscard]] int SweepMain(int argc, char* const* argv);

}  // namespace bbflash::simrun
