// Stage boundaries for the benchmark's measuring image. Built with
// BOOTSTRAPPER_STAGE_TIMING, STAGE_MARK records the performance counter under
// the name of the stage that has just ended, and STAGE_TIMES_WRITE appends one
// line of every stage's duration to the file that the environment variable
// BOOTSTRAPPER_STAGE_TIMES names (bench/stage_timing.cpp). Without the
// definition both expand to nothing: the shipped image and the tests' images
// carry no trace of it. A folder of its own on the ground floor, so that every
// floor may mark and the marks stay apart from the product's text work.
#pragma once

#ifdef BOOTSTRAPPER_STAGE_TIMING
void MarkStage(const char* name);
void WriteStageTimes();
#define STAGE_MARK(name) MarkStage(name)
#define STAGE_TIMES_WRITE() WriteStageTimes()
#else
#define STAGE_MARK(name) ((void)0)
#define STAGE_TIMES_WRITE() ((void)0)
#endif
