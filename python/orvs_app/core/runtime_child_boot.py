# The desktop starts this script for each local run: it tells which Python runs it and, when
# that Python is new enough, becomes the engine process. Any Python 3 must read this file.
import os
import sys

del sys.path[0]  # the folder of this script
os.write(4, ('[["hello","%d.%d.%d"]]\n' % tuple(sys.version_info[:3])).encode("ascii"))
if sys.version_info >= (3, 9):
    sys.path.insert(0, sys.argv[1])
    from orvs_app.core.runtime_child import main

    main()
