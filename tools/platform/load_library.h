// Opening a library of the project (VESTRAL, VESDEV) and finding its exports, each platform its
// own way (load_library_posix.cpp, load_library_windows.cpp); the file names of the libraries
// (Library::FileName, DeviceLibrary::FileName) are defined there too.
#pragma once

#include <string>

// Through void (*)(), the function pointer type that every other may be cast to and back.
using LibrarySymbol = void (*)();
// A library of the project opened from beside the tool by its full path, never from the current
// folder; null with `error` set.
void* OpenToolLibrary(const char* file, std::string& error);
LibrarySymbol FindInLibrary(void* handle, const char* name);
