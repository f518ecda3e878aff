// Clean: nothing here is reported.
#pragma once

int tidy(int a, int b);
