/*
 * Gives tasks a default log text and appends any task's text.
 */
#include "shared/task/task.h"

namespace task {

std::string Task::Describe(bool) const { return "{}"; }

void GoFormat(std::string& out, const Task& t, bool plus) { out += t.Describe(plus); }

}  // namespace task
