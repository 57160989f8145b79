// A host built against the installed Quelvo.Net package, as a user builds one: it opens the
// cell, opens and closes the door and says which library the package loaded.
//   mono CellHost.exe fx5u|fx|siemens ADDRESS
using System;
using System.Diagnostics;
using System.Threading;
using Quelvo;

static class CellHost
{
    static PlcType TypeOf(string kind)
    {
        switch (kind)
        {
            case "fx": return PlcType.PLC_TYPE_MITSUBISHI;
            case "siemens": return PlcType.PLC_TYPE_SIEMENS;
            case "fx5u": return PlcType.PLC_TYPE_MITSUBISHI_FX5U;
            default: throw new ArgumentException("unknown PLC kind " + kind);
        }
    }

    // The cell acts on a command after a while: poll its status, for at most 5 s.
    static bool WaitFor(Cell cell, Func<CellStatus, bool> condition)
    {
        Stopwatch waited = Stopwatch.StartNew();
        while (waited.ElapsedMilliseconds < 5000)
        {
            if (condition(cell.GetStatus())) return true;
            Thread.Sleep(20);
        }
        return false;
    }

    static int Main(string[] args)
    {
        if (args.Length != 2)
        {
            Console.Error.WriteLine("usage: CellHost.exe fx5u|fx|siemens ADDRESS");
            return 2;
        }
        try
        {
            using (Cell cell = new Cell(TypeOf(args[0]), args[1]))
            {
                Console.WriteLine("library: " + Quelvo.Interop.Library.Default.Path);
                cell.Initialize();
                if (!WaitFor(cell, s => s.CellReady)) throw new TimeoutException("the cell never became ready");
                cell.OpenDoor();
                if (!WaitFor(cell, s => s.DoorOpen && !s.DoorClosed)) throw new TimeoutException("the door never opened");
                Console.WriteLine("door open");
                cell.CloseDoor();
                if (!WaitFor(cell, s => s.DoorClosed && !s.DoorOpen)) throw new TimeoutException("the door never closed");
                Console.WriteLine("door closed");
            }
            return 0;
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("CellHost: " + e.Message);
            return 1;
        }
    }
}
