// The engine starts here.
namespace meeting_audio {}
