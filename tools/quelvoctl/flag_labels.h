// Names for the sixteen status flags, as people read them: the cell's own by
// default (the vocabulary's labels, the meanings the cell gives them), or a --labels file.
#pragma once

#include <map>
#include <string>

typedef std::map<std::string, std::string> FlagLabels;  // "status1" -> "door open"

// The cell's names, from the vocabulary (tools/plcsim/cell_labels.json holds the same).
FlagLabels defaultFlagLabels();
// Reads a JSON object {"status1": "door open", ...} over the given labels;
// false, with what is wrong, for a file that cannot be read or names
// anything but status0..status15 with a text of at most 80 bytes.
bool readFlagLabels(const std::string& path, FlagLabels* labels, std::string* problem);
// The label of flag k, or "statusK" when it has none.
std::string flagLabel(const FlagLabels& labels, int flag);
