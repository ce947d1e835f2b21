// A real DLL for the tests to load the way an application loads opengl32.dll.
extern "C" __declspec(dllexport) int TestModuleAnswer() { return 42; }
