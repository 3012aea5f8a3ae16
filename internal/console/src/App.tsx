import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { AuthProvider, RequireRole } from './auth/AuthProvider';
import { DemoBanner } from './demo/DemoBanner';
import { DemoProvider } from './demo/DemoProvider';
import { ConsoleErrorBoundary } from './frame/ConsoleErrorBoundary';
import { ConsoleLayout } from './frame/ConsoleLayout';
import { routerFuture, routes } from './routes';

/** The routed views inside the frame, with the demo banner above them. */
export function ConsoleRoutes() {
  return (
    <DemoProvider>
      <ConsoleLayout>
        <DemoBanner />
        <Routes>
          {routes.map((route) => (
            <Route
              key={route.path}
              path={route.path}
              element={
                route.role === undefined ? (
                  route.element
                ) : (
                  <RequireRole role={route.role} fallback={route.fallback}>
                    {route.element}
                  </RequireRole>
                )
              }
            />
          ))}
        </Routes>
      </ConsoleLayout>
    </DemoProvider>
  );
}

/** The whole console over the page's one cache: crash screen outermost, then cache, router and identity. */
export function App({ queryClient }: { queryClient: QueryClient }) {
  return (
    <ConsoleErrorBoundary>
      <QueryClientProvider client={queryClient}>
        <BrowserRouter future={routerFuture}>
          <AuthProvider>
            <ConsoleRoutes />
          </AuthProvider>
        </BrowserRouter>
      </QueryClientProvider>
    </ConsoleErrorBoundary>
  );
}
