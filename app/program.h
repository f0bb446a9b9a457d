// The program body, callable in-process so that tests can run it whole.
#pragma once

// Creates the QApplication (unless one exists already), starts the units in order, creates
// and shows the control window, runs the message loop, then removes the window and ends
// the units in reverse order. Returns the message loop's exit code.
int RunProgram(int &argc, char **argv);
