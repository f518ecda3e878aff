// Planted for the format check: a brace on a line of its own.
#pragma once

struct Misplaced
{
  int value;
};
