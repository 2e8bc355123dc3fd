// Figures that tests measure for the documentation: printed with the test's output, and
// gathered in the file that VAVEVAR_FIGURES names, when set, for the test script's summary.
#pragma once

// Prints "[figures] " and the formatted text as one line.
void PrintFigures(const char *lpszFormat, ...) __attribute__((format(printf, 1, 2)));
