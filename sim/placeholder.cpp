// Emulated PC sources live beside this file.
