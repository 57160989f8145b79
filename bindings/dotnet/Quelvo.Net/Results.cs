// The library's result codes and PLC types, and the exceptions a failure becomes.
using System;

namespace Quelvo
{
    public enum PlcResult
    {
        PLC_OK = 0,
        PLC_FAILED = 1,
        PLC_INVALID_ARGUMENT = 2,
        PLC_NOT_SUPPORTED = 3,
        PLC_SYSTEM_ERROR = 4,
        PLC_TIMEOUT = 5,
        PLC_BAD_RESPONSE = 6,
        PLC_OUT_OF_RANGE = 7,
        PLC_ALREADY_OPEN = 9,
        PLC_INVALID_HANDLE = 14,
        PLC_DISCONNECTED = 15,
    }

    public enum PlcType
    {
        PLC_TYPE_MITSUBISHI = 0,
        PLC_TYPE_SIEMENS = 1,
        PLC_TYPE_MITSUBISHI_FX5U = 4,
    }

    /// <summary>A result other than PLC_OK; Result is the code, Operation the export that gave it.</summary>
    public class PlcException : Exception
    {
        public readonly PlcResult Result;
        public readonly string Operation;

        public PlcException(PlcResult result, string operation)
            : base(operation + ": " + Describe(result))
        {
            Result = result;
            Operation = operation;
        }

        public int Code
        {
            get { return (int)Result; }
        }

        public static string Describe(PlcResult result)
        {
            string name = Enum.IsDefined(typeof(PlcResult), result) ? result.ToString() : "PLC_UNKNOWN";
            return name + " (" + (int)result + "): " + Meaning(result);
        }

        static string Meaning(PlcResult result)
        {
            switch (result)
            {
                case PlcResult.PLC_OK: return "success";
                case PlcResult.PLC_FAILED: return "the link could not be set up, or the PLC refused the request";
                case PlcResult.PLC_INVALID_ARGUMENT:
                    return "invalid argument (address text, hexadecimal text, request or PLC type)";
                case PlcResult.PLC_NOT_SUPPORTED: return "not supported by this PLC family or address kind";
                case PlcResult.PLC_SYSTEM_ERROR:
                    return "system failure (memory, socket option, port configuration or close)";
                case PlcResult.PLC_TIMEOUT: return "no complete answer within 3000 ms";
                case PlcResult.PLC_BAD_RESPONSE: return "the answer failed its framing, checksum or transaction check";
                case PlcResult.PLC_OUT_OF_RANGE: return "bit, register or value out of range";
                case PlcResult.PLC_ALREADY_OPEN: return "a link with this address text is already open";
                case PlcResult.PLC_INVALID_HANDLE: return "no open link has this handle";
                case PlcResult.PLC_DISCONNECTED:
                    return "the peer closed the connection, or the device or network is gone";
                default: return "a result code this binding does not know";
            }
        }

        /// <summary>The exception of a result other than PLC_OK: its code's own class, else a PlcException.</summary>
        public static PlcException For(PlcResult result, string operation)
        {
            switch (result)
            {
                case PlcResult.PLC_FAILED: return new PlcFailedException(operation);
                case PlcResult.PLC_INVALID_ARGUMENT: return new PlcInvalidArgumentException(operation);
                case PlcResult.PLC_NOT_SUPPORTED: return new PlcNotSupportedException(operation);
                case PlcResult.PLC_SYSTEM_ERROR: return new PlcSystemErrorException(operation);
                case PlcResult.PLC_TIMEOUT: return new PlcTimeoutException(operation);
                case PlcResult.PLC_BAD_RESPONSE: return new PlcBadResponseException(operation);
                case PlcResult.PLC_OUT_OF_RANGE: return new PlcOutOfRangeException(operation);
                case PlcResult.PLC_INVALID_HANDLE: return new PlcInvalidHandleException(operation);
                case PlcResult.PLC_DISCONNECTED: return new PlcDisconnectedException(operation);
                default: return new PlcException(result, operation);  // PLC_ALREADY_OPEN without a handle, or unknown
            }
        }

        internal static void Check(int result, string operation)
        {
            if (result != (int)PlcResult.PLC_OK) throw For((PlcResult)result, operation);
        }
    }

    /// <summary>PLC_FAILED: the link could not be set up, or the PLC refused the request.</summary>
    public class PlcFailedException : PlcException
    {
        public PlcFailedException(string operation) : base(PlcResult.PLC_FAILED, operation) {}
    }

    /// <summary>PLC_INVALID_ARGUMENT: an address text, hexadecimal text, request or PLC type the library refuses.</summary>
    public class PlcInvalidArgumentException : PlcException
    {
        public PlcInvalidArgumentException(string operation) : base(PlcResult.PLC_INVALID_ARGUMENT, operation) {}
    }

    /// <summary>PLC_NOT_SUPPORTED: the PLC family or address kind has no such operation.</summary>
    public class PlcNotSupportedException : PlcException
    {
        public PlcNotSupportedException(string operation) : base(PlcResult.PLC_NOT_SUPPORTED, operation) {}
    }

    /// <summary>PLC_SYSTEM_ERROR: memory, a socket option, the port configuration or a close failed.</summary>
    public class PlcSystemErrorException : PlcException
    {
        public PlcSystemErrorException(string operation) : base(PlcResult.PLC_SYSTEM_ERROR, operation) {}
    }

    /// <summary>PLC_TIMEOUT: no complete answer within 3000 ms.</summary>
    public class PlcTimeoutException : PlcException
    {
        public PlcTimeoutException(string operation) : base(PlcResult.PLC_TIMEOUT, operation) {}
    }

    /// <summary>PLC_BAD_RESPONSE: the answer failed its framing, checksum or transaction check.</summary>
    public class PlcBadResponseException : PlcException
    {
        public PlcBadResponseException(string operation) : base(PlcResult.PLC_BAD_RESPONSE, operation) {}
    }

    /// <summary>PLC_OUT_OF_RANGE: a bit, register or value out of range.</summary>
    public class PlcOutOfRangeException : PlcException
    {
        public PlcOutOfRangeException(string operation) : base(PlcResult.PLC_OUT_OF_RANGE, operation) {}
    }

    /// <summary>PLC_INVALID_HANDLE: no open link has this handle (also any call after Dispose).</summary>
    public class PlcInvalidHandleException : PlcException
    {
        public PlcInvalidHandleException(string operation) : base(PlcResult.PLC_INVALID_HANDLE, operation) {}
    }

    /// <summary>PLC_DISCONNECTED: the peer closed the connection, or the device or network is gone.</summary>
    public class PlcDisconnectedException : PlcException
    {
        public PlcDisconnectedException(string operation) : base(PlcResult.PLC_DISCONNECTED, operation) {}
    }

    /// <summary>PLC_ALREADY_OPEN: a link with this address text is open; Handle is its handle.</summary>
    public class AlreadyOpenException : PlcException
    {
        public readonly int Handle;

        public AlreadyOpenException(int handle, string operation)
            : base(PlcResult.PLC_ALREADY_OPEN, operation)
        {
            Handle = handle;
        }
    }
}
