#!/bin/sh
echo "The demonstration job is not built yet."
exit 1
