echo "a script without an interpreter line"
